#include "app/cli/peer_health.h"
#include "app/cli/subnet/status.h"
#include "base/json/json.h"
#include "base/json/names.h"

namespace kiv::cli::subnet {
namespace {

json::Object node_json(const membership::NodeRow& row) {
  return {{"node", row.node},
          {"label", row.label},
          {"active", row.active},
          {"total", row.live},
          {"online", row.status == membership::NodeStatus::online}};
}

json::Object subnet_json(const SubnetStatusRow& subnet) {
  json::Array nodes;
  for (const membership::NodeRow& row : subnet.nodes) nodes.emplace_back(node_json(row));
  json::Object object{{"name", subnet.name.str()},
                      {"node_count", subnet.size.nodes},
                      {"endpoint_count", subnet.size.endpoints},
                      {"nodes", std::move(nodes)}};
  if (subnet.declared_mode) object.set("declared_mode", json::name_of(*subnet.declared_mode));
  if (subnet.captured_mode) object.set("captured_mode", subnet.captured_mode);
  if (subnet.pending) {
    object.set("pending_declared_mode", json::name_of(subnet.pending->mode));
    object.set("pending_seen_ms", subnet.pending->seen_ms);
  }
  return object;
}

}  // namespace

json::Object status_json(const SubnetStatus& status) {
  json::Array subnets;
  for (const SubnetStatusRow& subnet : status.subnets) subnets.emplace_back(subnet_json(subnet));
  json::Object document{{"daemon_running", status.daemon_running}, {"subnets", std::move(subnets)}};
  add_peer_health(document, status.peer_health);
  document.set("inbound", json::to_value(status.inbound));
  return document;
}

}  // namespace kiv::cli::subnet
