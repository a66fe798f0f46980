#include "app/cli/node/status.h"

#include <algorithm>

#include "app/cli/listed_stores.h"
#include "app/cli/peer_health.h"
#include "app/endpoint/hosted_liveness.h"
#include "base/os/environment.h"
#include "core/home/daemon_config.h"
#include "core/peer/node_labels.h"
#include "core/peer/snapshots.h"
#include "core/trust/node_key.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/daemon_files.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/user_unit.h"

namespace kiv::cli {
namespace {

using Service = ipc::SystemdUserService;

Result<ipc::BrokerClient> connect(const Home& home, ipc::PumpTrace trace) {
  constexpr std::chrono::seconds query_bound{2};
  return ipc::BrokerClient::connect_bounded(ipc::broker_socket_name(home), query_bound, trace);
}

BrokerFacts ask_broker(const Home& home) {
  auto broker = connect(home, ipc::pump_trace_from_env());
  if (!broker) return {};
  const auto image = broker->broker_image();
  auto net = broker->net_status();
  if (net) {
    if (auto checked = broker->net_check(answer_within)) {
      net->relays = std::move(checked->relays);
      net->peers = std::move(checked->peers);
    } else if (auto peers = broker->net_peers()) {
      // An older daemon asks nobody; one older still does not know this question either, and its
      // peers stay unknown.
      net->peers = std::move(peers->peers);
    }
  }
  const std::uint64_t net_answered_ms = os::now_ms();
  const auto stall_evicts = broker->stall_evicts().value_or(std::nullopt);
  const auto coordinator = broker->coordinator_image_version();
  return {.running = image || net || stall_evicts || coordinator,
          .image_answered = image.has_value(),
          .image = image.value_or(std::nullopt),
          .net = net ? std::optional(*net) : std::nullopt,
          .net_answered_ms = net_answered_ms,
          .stall_evicts = stall_evicts,
          .coordinator_version = coordinator.value_or(std::nullopt)};
}

std::vector<NodeStatus::Subnet> member_subnets(const Home& home) {
  const auto own_node = trust::own_node_hex(home);
  const auto roster = trust::RosterStore::load(home);
  const peer::Registries registries = peer::load_registry_snapshots(home);
  std::vector<NodeStatus::Subnet> rows;
  for (const trust::SubnetRecord& subnet : trust::SubnetStore::load(home).subnets) {
    rows.push_back(
        {subnet.name.str(), peer::size_of_subnet(subnet.name, own_node, roster, registries)});
  }
  return rows;
}

std::optional<std::string> node_key_error(const Home& home) {
  const auto key = trust::load_or_create_node_key(home);
  return key ? std::nullopt : std::optional(key.error().text);
}

std::vector<home::PerchEntry> local_endpoints(const Home& home) {
  std::vector<home::PerchEntry> entries;
  for (home::PerchRecord& record : endpoint::listed_records(home)) {
    entries.push_back(std::move(record.entry));
  }
  return entries;
}

bool daemon_elsewhere(const Home& home) {
  const auto daemon = ipc::recorded_daemon(home);
  return daemon && ipc::listens_elsewhere(*daemon);
}

NodeStatus gather(const Home& home) {
  const BrokerFacts broker = ask_broker(home);
  const bool managed = Service::detected();
  return {.broker = broker,
          .recorded_pid = ipc::read_daemon_pid(home),
          .recorded_elsewhere = !broker.running && daemon_elsewhere(home),
          .pump_heartbeat_ms = broker.running ? ipc::read_pump_heartbeat(home) : std::nullopt,
          .pump_period_ms = home::DaemonConfig::load(home).registry_pump_period_ms,
          .peer_health = broker.net
                             ? live_pump_health(home, broker.net->peers, broker.net_answered_ms)
                             : current_pump_health(home),
          .project_index = context::read_stats_at(context::stats_path(home)),
          .node_key_error = node_key_error(home),
          .managed_active = managed ? std::optional(Service::is_active()) : std::nullopt,
          .boot_hint = managed ? std::nullopt : Service::boot_hint(),
          .subnets = member_subnets(home),
          .endpoints = local_endpoints(home),
          .node_labels = peer::known_node_label_map(home)};
}

Result<json::Object> ask_reactor(const Home& home) {
  json::Value document = KIV_TRY(KIV_TRY(connect(home, ipc::PumpTrace::trace)).net_reactor_diag());
  return json::from_value<json::Object>(std::move(document));
}

int print_reactor_diagnostic(const Home& home) {
  const os::Instant began = os::now();
  const auto probed = ask_reactor(home);
  json::Object document =
      probed ? *probed
             : json::Object{{"diagnostic", "rc-hitch"}, {"probe_error", probed.error().text}};
  document.set("query_elapsed_ms", os::to_ms(os::now() - began));
  print_json(document);
  return probed ? 0 : 1;
}

}  // namespace

int cmd_daemon_status(const Invocation& call) {
  if (os::env("KIV_RC_HITCH_DIAG") == "1") return print_reactor_diagnostic(call.home());
  const Home& home = call.home();
  const NodeStatus status = gather(home);
  // The subnets that it shows are the subnet store's rows, sized from the roster's.
  ListedStores listed;
  listed.check<trust::SubnetStore>(home);
  listed.check<trust::RosterStore>(home);
  if (call.json()) return std::max(print_json(status_json(status)), listed.status());
  os::print("{}", status_text(status, os::now_ms()));
  return listed.status();
}

}  // namespace kiv::cli
