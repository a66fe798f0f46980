/*
 * Turns a gathered SubnetStatus into the document of --json and describes how that document is
 * written. status_json copies the values into plain StatusDocument members, and the shape_of
 * functions give each member its name, its place and its rule for missing values. Scripts may read
 * this output, so names and order here are an outward format, which the test beside it holds
 * fixed.
 */
#include "app/cli/subnet/status.h"
#include "base/json/shape.h"

namespace kiv::cli::subnet {
namespace {

using Document = StatusDocument;

// "total" is the number of live endpoints, resting ones included, and "active" is a part of it.
// "online" is true for one status only, so unknown and offline both give false.
Document::Node node_of(const membership::NodeRow& row) {
  return {.node = row.node,
          .label = row.label,
          .active = row.active,
          .total = row.live,
          .online = row.status == membership::NodeStatus::online};
}

Document::Subnet subnet_of(const SubnetStatusRow& subnet) {
  Document::Subnet row{.name = subnet.name.str(),
                       .node_count = subnet.size.nodes,
                       .endpoint_count = subnet.size.endpoints,
                       .declared_mode = subnet.declared_mode,
                       .captured_mode = subnet.captured_mode,
                       .joins_paused = subnet.joins_paused};
  // Empty unless the nodes view was asked for, in which case the document has "nodes":[] and not a
  // missing member.
  for (const membership::NodeRow& node : subnet.nodes) row.nodes.push_back(node_of(node));
  // The pending change is split into two flat members, set together or left out together.
  if (subnet.pending) {
    row.pending_declared_mode = subnet.pending->mode;
    row.pending_seen_ms = subnet.pending->seen_ms;
  }
  return row;
}

}  // namespace

// A missing label is written as null, so each node has the same five members. The shape is a
// function-local static: built on the first call, and valid for the rest of the program, which the
// returned reference needs.
const json::Shape<Document::Node>& shape_of(json::For<Document::Node>) {
  static const json::Shape<Document::Node> shape{
      json::required("node", &Document::Node::node),
      json::nullable("label", &Document::Node::label),
      json::required("active", &Document::Node::active),
      json::required("total", &Document::Node::total),
      json::required("online", &Document::Node::online),
  };
  return shape;
}

// The optional members are left out when empty, unlike a label. A subnet with nothing declared or
// captured ends after "nodes".
const json::Shape<Document::Subnet>& shape_of(json::For<Document::Subnet>) {
  static const json::Shape<Document::Subnet> shape{
      json::required("name", &Document::Subnet::name),
      json::required("node_count", &Document::Subnet::node_count),
      json::required("endpoint_count", &Document::Subnet::endpoint_count),
      json::required("nodes", &Document::Subnet::nodes),
      json::optional("declared_mode", &Document::Subnet::declared_mode),
      json::optional("captured_mode", &Document::Subnet::captured_mode),
      json::optional("pending_declared_mode", &Document::Subnet::pending_declared_mode),
      json::optional("pending_seen_ms", &Document::Subnet::pending_seen_ms),
      json::optional("joins_paused", &Document::Subnet::joins_paused),
  };
  return shape;
}

const json::Shape<Document>& shape_of(json::For<Document>) {
  static const json::Shape<Document> shape{
      json::required("daemon_running", &Document::daemon_running),
      json::required("subnets", &Document::subnets),
      json::flattened(&Document::peer_health),
      json::required("inbound", &Document::inbound),
  };
  return shape;
}

// The peer health goes through peer_health_members, since its members are flattened into the top
// level beside "subnets" and not nested under one name.
Document status_json(const SubnetStatus& status) {
  Document document{.daemon_running = status.daemon_running,
                    .peer_health = peer_health_members(status.peer_health),
                    .inbound = status.inbound};
  for (const SubnetStatusRow& subnet : status.subnets)
    document.subnets.push_back(subnet_of(subnet));
  return document;
}

}  // namespace kiv::cli::subnet
