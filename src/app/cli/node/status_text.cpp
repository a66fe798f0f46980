// Each function here gives whole lines, or nothing.

#include "app/cli/node/status.h"
#include "app/cli/peer_health.h"
#include "base/text/fit.h"
#include "base/text/unicode.h"
#include "core/adapter/version_floor.h"
#include "core/peer/node_names.h"
#include "core/protocol/version.h"
#include "link/ipc/daemon_files.h"
#include "link/ipc/user_unit.h"
#include "service/nethost/addr_report.h"

namespace kiv::cli {
namespace {

// The pid that the daemon itself gave outranks the recorded one. Without it, the record is taken
// at its word only when it is known to belong to another network namespace.
std::string daemon_lines(const NodeStatus& status) {
  const auto recorded = status.recorded_pid;
  if (const auto pid = status.broker.pid()) {
    // A recorded 41 against an answered 42 adds the second line; an equal pid or no record adds
    // nothing.
    const bool stale = recorded && recorded != pid;
    return fmt::format("daemon: running (pid {})\n", *pid) +
           (stale ? fmt::format("recorded pid {} is stale (daemon.pid)\n", *recorded) : "");
  }
  if (recorded && status.recorded_elsewhere) {
    return fmt::format(
        "daemon: running (pid {}) in another network namespace, out of this command's reach — run "
        "kiv there, or `kiv node stop` it from here\n",
        *recorded);
  }
  // Here either no daemon answered or a running one told no pid, so a recorded pid is shown
  // without being vouched for.
  return (status.broker.running ? "daemon: running\n" : "daemon: not running\n") +
         (recorded ? fmt::format("daemon.pid records {}, not verified\n", *recorded) : "");
}

std::string pump_lines(const NodeStatus& status, std::uint64_t now_ms) {
  // This must come before the general case below, which promises a retry that does not happen
  // without an identity. An unset net_up does not equal false, so an unknown network is not
  // reported as down.
  if (status.broker.net_up() == false && status.node_key_error) {
    return fmt::format(
        "connection: no connection — this node has no identity, and the daemon will not retry: "
        "{}\npeer pump: waiting on network\n",
        *status.node_key_error);
  }
  if (status.broker.net_up() == false) {
    const auto& net = status.broker.net;
    // The reason is added only when the reply has one, as in "not bound: no socket"; otherwise the
    // sentence goes on without it.
    const std::string why = net && net->bind_failure ? ": " + *net->bind_failure : "";
    return fmt::format(
        "connection: no connection — net endpoint not bound{} (retrying in background)\n"
        "peer pump: waiting on network\n",
        why);
  }
  if (!status.pump_heartbeat_ms) return "peer pump: no heartbeat recorded\n";
  // A heartbeat later than now_ms gives an age of 0, where a bare unsigned subtraction would give
  // a huge one and report a stall. Both times must come from the same clock.
  const std::uint64_t age_ms = os::age_ms(*status.pump_heartbeat_ms, now_ms);
  if (!ipc::is_pump_stalled(age_ms, status.pump_period_ms)) {
    return fmt::format("peer pump: live (last tick {}s ago)\n", age_ms / 1000);
  }
  return fmt::format(
      "peer pump: STALLED (last tick {}s ago — advertising/connecting is not running; restart the "
      "daemon)\n",
      age_ms / 1000);
}

std::string coordinator_line(const std::optional<std::string>& version) {
  if (!version) {
    return "coordinator image: not reported (the running coordinator predates version reporting, "
           "or has not reported yet).\n";
  }
  if (version == product_version) {
    return fmt::format("coordinator image: {} (matches installed)\n", *version);
  }
  // The running version is argument 0 and the installed one argument 1, and each is used twice, so
  // swapping them would turn the advice around.
  return fmt::format(
      "coordinator image: {0} (running) — installed is {1}; daemon-coordinated features run {0} "
      "until the coordinator cycles. Load {1} with `kiv node refresh` (hosted terminals and "
      "connections keep running).\n",
      *version, product_version);
}

std::string missing_routes_line(std::string_view version) {
  constexpr std::string_view first_with_routes = "0.68.0";
  // An empty version gives no line, since nothing can be said of its routes. 0.67.0 gets the line,
  // 0.68.0 does not.
  if (version.empty() || adapter::version_meets_floor(version, first_with_routes)) return {};
  return "Node-prefixed docs URLs and serve controls are unavailable on the resident network "
         "layer. Loading those routes requires a full daemon restart, which stops hosted sessions; "
         "`kiv node refresh` does not replace the network layer.\n";
}

std::string broker_lines(const std::optional<ipc::BrokerImageReply>& image) {
  // image_answered is not looked at, so a refused query and a missing answer read the same here.
  // The document tells them apart by broker_stale.
  if (!image) {
    return "broker image: not reported (the running daemon predates version reporting, or could "
           "not be queried).\n";
  }
  if (image->version == product_version) {
    return fmt::format("broker image: {} (matches installed)\n", image->version);
  }
  // The last placeholder follows a line end, so what fills it must be a whole line of its own or
  // nothing.
  return fmt::format(
      "broker image: {0} (running) — installed is {1}; the network layer keeps running {0} for the "
      "life of this daemon.\n{2}",
      image->version, product_version, missing_routes_line(image->version));
}

std::string subscribers_line(const std::optional<ipc::StallEvictsReply>& evicts) {
  if (!evicts) return {};
  if (evicts->count == 0) return "brain subscribers: healthy (none stall-evicted)\n";
  // A last_ms of 0 is taken as no known time, and the part in parentheses is dropped.
  return fmt::format(
      "brain subscribers: {} stall-evicted since boot{} — a controller was detached because its "
      "brain connection stopped draining (suspended or wedged); control was released so "
      "reattach/take could proceed\n",
      evicts->count, evicts->last_ms ? fmt::format(" (last at {} epoch-ms)", evicts->last_ms) : "");
}

std::string address_line(const std::optional<ipc::NetStatusReply>& net) {
  if (!net || net->addr.is_null()) return {};
  // The first relay is the home relay, as in the document. Relays are entries of addrs too, so
  // they are subtracted to count the direct paths: 3 entries with 2 relays give 1.
  const auto relays = nethost::addr_relay_urls(net->addr);
  return fmt::format("this node's address: {}; {} direct path(s) advertised\n",
                     relays.empty() ? "no relay (direct paths only)" : "home relay " + relays[0],
                     net->addr["addrs"].items().size() - relays.size());
}

// What holds now for each relay server that the node was given.
std::string relay_lines(const std::optional<ipc::NetStatusReply>& net) {
  if (!net) return {};
  std::string lines;
  for (const ipc::RelayReport& relay : net->relays) {
    // The allocation is looked at first: a failure is shown only where there is none, and a doubt
    // only where there is one. With neither allocation nor failure the server has not answered
    // yet.
    if (!relay.allocation) {
      lines += fmt::format("relay server {}: no allocation ({})\n", relay.server,
                           relay.failure.value_or("not answered yet"));
    } else if (relay.doubt) {
      lines += fmt::format("relay server {}: allocation {} in doubt ({}; asking the server)\n",
                           relay.server, *relay.allocation, *relay.doubt);
    } else {
      lines +=
          fmt::format("relay server {}: allocation {} in use\n", relay.server, *relay.allocation);
    }
  }
  return lines;
}

// A peer by its name where a registry gives one: "laptop (1a2b3c4d…)".
std::string peer_name(const std::map<std::string, std::string>& labels, std::string_view node) {
  // The key is put in lower case before the lookup, so node_labels must hold its keys in lower
  // case or the name is not found.
  const auto label = labels.find(text::to_lower(node));
  return peer::node_label_display(
      node, label == labels.end() ? std::nullopt : std::optional<std::string_view>(label->second));
}

std::string peer_path_lines(const NodeStatus& status) {
  const std::optional<ipc::NetStatusReply>& net = status.broker.net;
  if (!net || net->peers.items().empty()) return {};
  std::vector<std::string> names;
  std::size_t width = 0;
  // The first pass collects the names and the widest of them, because the padding of the first
  // line already depends on the last name.
  for (const json::Value& peer : net->peers.items()) {
    const auto node = peer["node"].as_string();
    // A peer without a readable node still takes a place in names. Skipping it would shift the
    // later names onto the wrong paths.
    names.push_back(node ? peer_name(status.node_labels, *node) : "?");
    width = std::max(width, text::width(names.back()));
  }
  std::string lines = "peer paths:\n";
  // This pass must walk the same peers in the same order as the first, since index steps through
  // names once for each peer.
  for (std::size_t index = 0; const json::Value& peer : net->peers.items()) {
    const auto unanswered_ms = peer["unanswered_ms"].as_u64();
    const std::string doubt =
        unanswered_ms ? fmt::format(" — no answer for {}s", *unanswered_ms / 1000) : "";
    // Width is counted in columns, not bytes: the ellipsis in a shortened key takes several bytes
    // but one column, and padding by bytes would leave the paths out of line.
    lines += fmt::format("  {}  {}{}\n", text::pad_end_columns(names[index++], width),
                         nethost::peer_path_of(peer), doubt);
  }
  return lines;
}

std::string index_state(const context::IndexWriterStats& stats) {
  // An error outranks a pending refresh: with both set, the line tells of the failed cycle and its
  // cause.
  if (!stats.last_error) return stats.pending_refresh ? "refresh pending" : "fresh";
  return fmt::format("last cycle FAILED ({}) — serving last-known-good", *stats.last_error);
}

std::string project_index_line(const std::optional<context::IndexWriterStats>& stats) {
  if (!stats) return {};
  // A generated_ms of 0 means that no index was generated yet, so it is not printed as a time.
  const std::string generated = stats->generated_ms
                                    ? fmt::format("generated at {} epoch-ms", stats->generated_ms)
                                    : "never generated";
  const context::CycleCounters& cycle = stats->last_cycle;
  return fmt::format(
      "project index: {} — {}, {} endpoint(s) / {} project(s), last cycle {}ms ({} branch enum, {} "
      "tree scan(s), {} derivation(s)), {} stale read(s), {} repair(s)\n",
      index_state(*stats), generated, stats->endpoints, stats->projects, stats->last_duration_ms,
      cycle.branch_enumerations, cycle.tree_scans, cycle.derivations, stats->stale_reads,
      stats->repairs);
}

std::string managed_by_line(const NodeStatus& status) {
  // This asks whether the value is set, not whether it is true. A service that is registered but
  // stopped holds false and must show as inactive, not as manual. The boot hint is used only when
  // the value is unset.
  if (status.managed_active) {
    return fmt::format("managed-by: {} ({})\n", ipc::SystemdUserService::label,
                       *status.managed_active ? "active" : "inactive");
  }
  if (status.boot_hint) return fmt::format("managed-by: manual — {}\n", *status.boot_hint);
  return "managed-by: manual (no registered service)\n";
}

std::string subnet_lines(const std::vector<NodeStatus::Subnet>& subnets) {
  if (subnets.empty()) return "subnets: (none — this node is standalone)\n";
  std::string lines = "subnets:\n";
  for (const auto& [name, size] : subnets) {
    lines += fmt::format("  {}  nodes={} endpoints={}\n", name, size.nodes, size.endpoints);
  }
  return lines;
}

std::string endpoint_lines(const std::vector<home::PerchEntry>& endpoints) {
  if (endpoints.empty()) return "local endpoints: (none)\n";
  std::string lines = "local endpoints:\n";
  for (const home::PerchEntry& entry : endpoints) {
    // Fixed widths line the entries up from one to the next: "bob" is followed by 25 spaces to
    // fill 28, then the one that parts the columns.
    lines += fmt::format("  {} {} ready={} alive={}\n", text::pad_end(entry.id, 28),
                         text::pad_end(entry.state(), 14), entry.ready, entry.alive);
  }
  return lines;
}

}  // namespace

// Pieces are joined without separators, so each helper must end its own lines. now_ms is passed in
// rather than read here, which lets the tests fix it.
std::string status_text(const NodeStatus& status, std::uint64_t now_ms) {
  std::string view = daemon_lines(status);
  // These lines rest on what a running daemon told, so they are skipped otherwise, also for a
  // daemon in another network namespace. The service, subnet and endpoint lines after them are
  // shown in either case.
  if (status.broker.running) {
    view += pump_lines(status, now_ms);
    view += coordinator_line(status.broker.coordinator_version);
    view += broker_lines(status.broker.image);
    view += subscribers_line(status.broker.stall_evicts);
    view += address_line(status.broker.net);
    view += relay_lines(status.broker.net);
    view += peer_path_lines(status);
    view += render_peer_health_line(status.peer_health, now_ms);
    view += project_index_line(status.project_index);
  }
  view += managed_by_line(status);
  view += subnet_lines(status.subnets);
  view += endpoint_lines(status.endpoints);
  return view;
}

}  // namespace kiv::cli
