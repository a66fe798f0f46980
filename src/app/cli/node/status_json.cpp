#include "app/cli/local_perch_json.h"
#include "app/cli/node/status.h"
#include "app/cli/peer_health.h"
#include "core/protocol/version.h"
#include "link/ipc/user_unit.h"
#include "service/nethost/addr_report.h"

namespace kiv::cli {
namespace {

json::Array subnet_rows(const NodeStatus& status) {
  json::Array rows;
  for (const auto& [name, size] : status.subnets) {
    rows.emplace_back(
        json::Object{{"name", name}, {"nodes", size.nodes}, {"endpoints", size.endpoints}});
  }
  return rows;
}

json::Array endpoint_rows(const NodeStatus& status) {
  json::Array rows;
  for (const home::PerchEntry& entry : status.endpoints) rows.emplace_back(local_perch_json(entry));
  return rows;
}

void add_broker_facts(json::Object& document, const BrokerFacts& broker) {
  if (broker.image) document.set("broker_image", broker.image->version);
  if (broker.image_answered) {
    document.set("broker_stale", !broker.image || broker.image->version != product_version);
  }
  if (broker.coordinator_version) {
    document.set("coordinator_image", broker.coordinator_version);
    document.set("coordinator_stale", broker.coordinator_version != product_version);
  }
  if (broker.stall_evicts) {
    document.set("stall_evict_count", broker.stall_evicts->count);
    document.set("stall_evict_last_ms", broker.stall_evicts->last_ms);
  }
}

void add_address(json::Object& document, const ipc::NetStatusReply& net) {
  if (!net.addr.is_null()) document.set("self_addr", net.addr);
  if (const auto relay = nethost::addr_home_relay(net.addr)) document.set("home_relay", relay);
  if (net.node_id_hex) document.set("node_id_hex", net.node_id_hex);
  json::Array paths;
  for (const json::Value& peer : net.peers.items()) {
    paths.push_back(json::Object{{"node", peer["node"]}, {"path", nethost::path_of(peer["addr"])}});
  }
  document.set("peer_paths", std::move(paths));
}

}  // namespace

json::Object status_json(const NodeStatus& status) {
  const BrokerFacts& broker = status.broker;
  json::Object document{
      {"running", broker.running},
      {"pid", broker.pid() ? json::Value(fmt::to_string(*broker.pid())) : nullptr},
      {"net_up", broker.net_up()},
      {"pump_heartbeat_ms", status.pump_heartbeat_ms},
      {"managed_by", status.managed_active ? json::Value(ipc::SystemdUserService::label) : nullptr},
      {"managed_active", status.managed_active},
      {"subnets", subnet_rows(status)},
      {"local_endpoints", endpoint_rows(status)},
  };
  add_broker_facts(document, broker);
  if (status.project_index) document.set("project_index", json::to_value(*status.project_index));
  add_peer_health(document, status.peer_health);
  if (broker.net) add_address(document, *broker.net);
  return document;
}

}  // namespace kiv::cli
