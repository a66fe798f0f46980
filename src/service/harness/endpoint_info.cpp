/*
 * Gathers a description of an endpoint, ready for JSON, from its status record, the project index,
 * the subnet store and this node's own key and host name. The record is read first, since without
 * it there is no answer. This node's reference is built next, because telling who drives the
 * endpoint means comparing the recorded driver with it.
 */
#include "service/harness/endpoint_info.h"

#include "base/json/shape.h"
#include "core/context/project_index.h"
#include "core/home/info.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/peer/node_labels.h"
#include "core/trust/host_label.h"
#include "core/trust/node_key.h"
#include "core/trust/subnet_store.h"

namespace kiv::harness {
namespace {

// If this node's key is "aa", a driver "bb" gives that node with its label, and a driver "aa"
// gives this one. An endpoint that is controlled but names no driver is also put down to this
// node, and one with neither has no attached node.
std::optional<NodeRefJson> attached_node(const Home& home, const home::InfoJson& info,
                                         const NodeRefJson& here) {
  if (info.seats.driven_by && *info.seats.driven_by != here.key) {
    return NodeRefJson{peer::resolve_node_label(home, *info.seats.driven_by),
                       *info.seats.driven_by};
  }
  if (info.seats.driven_by || info.seats.controlled) return here;
  return std::nullopt;
}

}  // namespace

// Built on first use and kept for the life of the program, so the reference stays valid for
// callers.
const json::Shape<NodeRefJson>& shape_of(json::For<NodeRefJson>) {
  static const json::Shape<NodeRefJson> shape{
      json::nullable("label", &NodeRefJson::label),
      json::required("key", &NodeRefJson::key),
  };
  return shape;
}

// These lines tie the JSON names to the members. A member added to the struct is not carried until
// it has a line here.
const json::Shape<EndpointInfoJson>& shape_of(json::For<EndpointInfoJson>) {
  using R = EndpointInfoJson;
  static const json::Shape<R> shape{
      json::required("id", &R::id),
      json::required("endpoint_type", &R::endpoint_type),
      json::nullable("adapter", &R::adapter),
      json::required("local_node", &R::local_node),
      json::nullable("attached_node", &R::attached_node),
      json::required("controlled", &R::controlled),
      json::nullable("project", &R::project),
      json::nullable("cwd", &R::cwd),
      json::required("subnets", &R::subnets),
      json::required("activity", &R::activity),
  };
  return shape;
}

std::optional<EndpointInfoJson> endpoint_info(const Home& home, const PerchName& id) {
  const home::Perch perch(home, id);
  const auto info = home::read_info(perch);
  if (!info) return std::nullopt;

  // Without a key of its own the node is still described, with the text of a default NodeId in the
  // key's place.
  const NodeRefJson here{trust::os_hostname(), trust::own_node_hex(home).value_or(NodeId()).str()};
  // An endpoint may be indexed under several projects; the first in the index's order is the one
  // reported.
  const auto projects = context::indexed_project_refs(context::read_index(home), id);
  // The type, adapter, seats and directory come from one reading of the record, so they agree with
  // each other. The activity is looked up separately at the perch.
  return EndpointInfoJson{
      .id = id.str(),
      .endpoint_type = info->type.tag(),
      .adapter = info->adapter,
      .local_node = here,
      .attached_node = attached_node(home, *info, here),
      .controlled = info->seats.controlled,
      .project = projects.empty() ? std::nullopt : std::optional(projects.front().id),
      .cwd = info->cwd,
      .subnets = trust::SubnetStore::load(home).names(),
      .activity = std::string(home::activity_label_at(perch)),
  };
}

}  // namespace kiv::harness
