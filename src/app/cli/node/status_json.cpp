/*
 * Turns the gathered NodeStatus into the document behind --json, and says how that document is
 * written. status_json first fills what does not hang on the single replies, then lets
 * add_broker_facts and add_address add what the replies hold. The shapes decide the order of the
 * members and whether an unset one is written as null or left out, so the order in which members
 * are filled does not show in the output.
 */
#include "app/cli/node/status.h"
#include "base/json/shape.h"
#include "core/protocol/version.h"
#include "link/ipc/user_unit.h"
#include "service/nethost/addr_report.h"

namespace kiv::cli {
namespace {

using Document = StatusDocument;

void add_broker_facts(Document& document, const BrokerFacts& broker) {
  if (broker.image) document.broker_image = broker.image->version;
  if (broker.image_answered) {
    // An answer without an image counts as stale, and broker_image stays unset beside it. No
    // answer at all leaves broker_stale unset too, which reads as unknown and not as up to date.
    document.broker_stale = !broker.image || broker.image->version != product_version;
  }
  if (broker.coordinator_version) {
    document.coordinator_image = broker.coordinator_version;
    document.coordinator_stale = broker.coordinator_version != product_version;
  }
  if (broker.stall_evicts) {
    document.stall_evict_count = broker.stall_evicts->count;
    document.stall_evict_last_ms = broker.stall_evicts->last_ms;
  }
}

void add_address(Document& document, const ipc::NetStatusReply& net) {
  if (!net.addr.is_null()) document.self_addr = net.addr;
  document.home_relay = nethost::addr_home_relay(net.addr);
  if (!net.relays.empty()) document.relays = net.relays;
  document.node_id_hex = net.node_id_hex;
  // Set even when there are no peers: an empty list says that the network reply named none, while
  // a missing peer_paths says that there was no reply.
  auto& paths = document.peer_paths.emplace();
  for (const json::Value& peer : net.peers.items()) {
    paths.push_back({peer["node"], nethost::peer_path_of(peer), peer["unanswered_ms"].as_u64()});
  }
}

}  // namespace

const json::Shape<Document::Subnet>& shape_of(json::For<Document::Subnet>) {
  static const json::Shape<Document::Subnet> shape{
      json::required("name", &Document::Subnet::name),
      json::required("nodes", &Document::Subnet::nodes),
      json::required("endpoints", &Document::Subnet::endpoints),
  };
  return shape;
}

const json::Shape<Document::PeerPath>& shape_of(json::For<Document::PeerPath>) {
  static const json::Shape<Document::PeerPath> shape{
      json::required("node", &Document::PeerPath::node),
      json::required("path", &Document::PeerPath::path),
      json::optional("unanswered_ms", &Document::PeerPath::unanswered_ms),
  };
  return shape;
}

const json::Shape<Document>& shape_of(json::For<Document>) {
  // Members are written in this order, which the tests compare as text. An unset nullable member
  // shows as null, an unset optional one disappears, and peer_health puts its own members straight
  // into this object.
  static const json::Shape<Document> shape{
      json::required("running", &Document::running),
      json::nullable("pid", &Document::pid),
      json::optional("out_of_reach", &Document::out_of_reach),
      json::nullable("net_up", &Document::net_up),
      json::optional("net_bind_failure", &Document::net_bind_failure),
      json::nullable("pump_heartbeat_ms", &Document::pump_heartbeat_ms),
      json::nullable("managed_by", &Document::managed_by),
      json::nullable("managed_active", &Document::managed_active),
      json::required("subnets", &Document::subnets),
      json::required("local_endpoints", &Document::local_endpoints),
      json::optional("broker_image", &Document::broker_image),
      json::optional("broker_stale", &Document::broker_stale),
      json::optional("coordinator_image", &Document::coordinator_image),
      json::optional("coordinator_stale", &Document::coordinator_stale),
      json::optional("stall_evict_count", &Document::stall_evict_count),
      json::optional("stall_evict_last_ms", &Document::stall_evict_last_ms),
      json::optional("project_index", &Document::project_index),
      json::flattened(&Document::peer_health),
      json::optional("self_addr", &Document::self_addr),
      json::optional("home_relay", &Document::home_relay),
      json::optional("relays", &Document::relays),
      json::optional("node_id_hex", &Document::node_id_hex),
      json::optional("peer_paths", &Document::peer_paths),
  };
  return shape;
}

Document status_json(const NodeStatus& status) {
  const BrokerFacts& broker = status.broker;
  Document document{
      .running = broker.running,
      .net_up = broker.net_up(),
      .pump_heartbeat_ms = status.pump_heartbeat_ms,
      .managed_by = status.managed_active
                        ? std::optional<std::string>(ipc::SystemdUserService::label)
                        : std::nullopt,
      .managed_active = status.managed_active,
      .local_endpoints = status.endpoints,
      .project_index = status.project_index,
      .peer_health = peer_health_members(status.peer_health),
  };
  if (const auto pid = broker.pid()) document.pid = fmt::to_string(*pid);
  // A daemon out of reach gave no reply, so running and pid come from the record, while net_up
  // stays null because it was worked out from the broker. With a recorded pid of 41 the document
  // starts with running true, pid "41" and out_of_reach true.
  if (!broker.running && status.recorded_elsewhere && status.recorded_pid) {
    document.running = true;
    document.pid = fmt::to_string(*status.recorded_pid);
    document.out_of_reach = true;
  }
  // A bind failure is told only beside a net_up of false; one that comes with an enabled network
  // is dropped.
  if (broker.net && !broker.net->enabled) document.net_bind_failure = broker.net->bind_failure;
  for (const auto& [name, size] : status.subnets) {
    document.subnets.push_back({name, size.nodes, size.endpoints});
  }
  add_broker_facts(document, broker);
  if (broker.net) add_address(document, *broker.net);
  return document;
}

}  // namespace kiv::cli
