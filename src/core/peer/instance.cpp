#include "core/peer/instance.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Names<Status>& shape_of(json::For<Status>) {
  static const json::Names<Status> listed{
      {Status::active, "Active"},
      {Status::dormant, "Dormant"},
      {Status::suspended, "Suspended"},
      {Status::offline, "Offline"},
  };
  static const auto names = listed.strings_only();
  return names;
}

const json::Shape<Instance>& shape_of(json::For<Instance>) {
  static const json::ObjectShape<Instance> shape{
      json::required("node", &Instance::node),
      json::required("status", &Instance::status),
      json::required("epoch", &Instance::epoch),
      json::optional("resources", &Instance::resources),
      json::optional("last_active_ms", &Instance::last_active_ms),
      json::omittable("shell_adapters", &Instance::shell_adapters),
      json::optional("node_label", &Instance::node_label),
      json::optional("machine_id", &Instance::machine_id),
      json::optional("endpoint_type", &Instance::endpoint_type),
      json::defaulted("bound", &Instance::bound),
      json::optional("controller_node", &Instance::controller_node),
      json::omittable("harness_only", &Instance::harness_only),
      json::optional("adapter", &Instance::adapter),
      json::omittable("recent_projects", &Instance::recent_projects),
      json::omittable("controlled", &Instance::controlled),
  };
  return shape;
}

}  // namespace kiv::peer
