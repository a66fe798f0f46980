/*
 * Gathers what `kiv subnet status` shows and prints it as text or JSON. The handlers load the
 * subnet store, choose the records and a view, and pass them to show_status, which reads the other
 * stores, fills one SubnetStatus and hands it to the renderers. Per-node rows are added for the
 * nodes view only, because they can need probes over the network. A store that cannot be read
 * lowers the exit status but does not stop the output.
 */
#include "app/cli/subnet/status.h"

#include <algorithm>

#include "app/cli/listed_stores.h"
#include "app/cli/subnet/checks.h"
#include "app/cli/subnet/help.h"
#include "app/cli/subnet/verbs.h"
#include "app/endpoint/probes.h"
#include "base/os/output.h"
#include "core/trust/access_store.h"
#include "core/trust/mode_word.h"
#include "core/trust/roster.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/daemon_files.h"
#include "service/remote/probes.h"

namespace kiv::cli::subnet {
namespace {

using membership::KnownNodes;
using membership::NodeRow;
using membership::NodeStatus;

// Empty if nothing was captured for the subnet. An access store that could not be read looks the
// same from here, so the caller records that case in captured_unknown.
std::optional<std::string> captured_mode(const trust::AccessStore& access, const SubnetName& name) {
  for (const trust::CapturedSubnetModes& captured : access.captured_subnets) {
    if (captured.subnet == name.str()) return trust::mode_word(captured.modes);
  }
  return std::nullopt;
}

// Empty both when there is no heartbeat and when the last one is recent enough, so a value always
// means a stall. The age is judged against the pump's period, which the caller takes from the
// known nodes.
std::optional<std::uint64_t> stalled_ms(const Home& home, std::uint64_t period_ms) {
  const auto heartbeat = ipc::read_pump_heartbeat(home);
  if (!heartbeat) return std::nullopt;
  const std::uint64_t age_ms = os::age_ms(*heartbeat, os::now_ms());
  return ipc::is_pump_stalled(age_ms, period_ms) ? std::optional(age_ms) : std::nullopt;
}

// Asks each node of unknown status whether it serves the subnet.
void probe_unknown_nodes(const Home& home, std::vector<SubnetStatusRow>& subnets) {
  // These are pointers into the rows, index for index with the jobs: unknown[i], jobs[i] and
  // serving[i] concern the same node. The row vectors must not grow or be reordered until the
  // answers are written back.
  std::vector<NodeRow*> unknown;
  std::vector<endpoint::ProbeJob> jobs;
  for (SubnetStatusRow& subnet : subnets) {
    for (NodeRow& row : subnet.nodes) {
      if (row.status != NodeStatus::unknown) continue;
      unknown.push_back(&row);
      jobs.push_back({.subject = subnet.name.str(), .node = row.node});
    }
  }
  // Goes out as a message and not as output, so the document of --json stays whole.
  if (!jobs.empty()) os::eprintln("Checking remote nodes…");
  const auto serving = endpoint::probe_all_with(jobs, false, [home](const endpoint::ProbeJob& job) {
    return remote::probe_node_serving(home, job.node, job.subject);
  });
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    // No row is left unknown after this: a node that does not answer counts as offline.
    unknown[i]->status = serving[i] ? NodeStatus::online : NodeStatus::offline;
  }
}

// Replaces the size computed for the summary by one counted from the rows shown, so the totals
// match the table. Two rows with 2 and 1 live endpoints give 2 nodes and 3 endpoints. The probes
// come last and change only the status, not these counts.
void add_nodes(const Home& home, const KnownNodes& known, std::vector<SubnetStatusRow>& subnets) {
  for (SubnetStatusRow& subnet : subnets) {
    subnet.nodes = known.rows_of(subnet.name, os::now_ms());
    subnet.size = {.nodes = subnet.nodes.size()};
    for (const NodeRow& row : subnet.nodes) subnet.size.endpoints += row.live;
  }
  probe_unknown_nodes(home, subnets);
}

void add_join_pauses(const Home& home, std::vector<SubnetStatusRow>& subnets) {
  // By the system's clock: asking a time server would hold the command up.
  const auto pauses = trust::JoinPauses::load(home).current(os::now_ms() / 1000);
  // The times are in seconds here, whereas the rest of the status uses milliseconds. A subnet with
  // no current pause keeps an empty joins_paused.
  for (SubnetStatusRow& subnet : subnets) {
    const auto found = std::ranges::find(pauses, subnet.name.str(), &trust::JoinPause::subnet);
    if (found != pauses.end()) subnet.joins_paused = *found;
  }
}

int show_status(const Invocation& call, const std::vector<trust::SubnetRecord>& records,
                StatusView view) {
  const Home& home = call.home();
  const auto access = trust::AccessStore::load(home);
  if (access.is_husk()) {
    os::report("ACCESS_DEGRADED: {} — the modes captured at join cannot be shown",
               access.degraded->text());
  }
  // The nodes of each subnet are the roster's rows. The captured modes, named above, say in the
  // listing that they are unknown, and it fails as well.
  ListedStores listed;
  listed.check<trust::RosterStore>(home);
  // A degraded access store forces a failure by itself; otherwise the listed stores decide.
  const int listed_status = access.is_husk() ? 1 : listed.status();
  const auto known = KnownNodes::load(home);
  // Read once, so that the daemon_running shown and the choice between live and stored pump health
  // cannot disagree.
  const bool running = ipc::is_running(home);
  SubnetStatus status{.daemon_running = running,
                      .stalled_ms = stalled_ms(home, known.pump_period_ms),
                      .peer_health = running ? live_pump_health(home) : current_pump_health(home),
                      .inbound = trust::inbound::read_current(home)};
  // Builds the rows in the order of the records. The size here is the cheap one, from the roster
  // and registries.
  for (const trust::SubnetRecord& record : records) {
    status.subnets.push_back(
        {.name = record.name,
         .size = peer::size_of_subnet(record.name, known.own_node, known.roster, known.registries),
         .declared_mode = record.mode,
         .captured_mode = captured_mode(access, record.name),
         .captured_unknown = access.is_husk(),
         .pending = record.declared_seen});
  }
  // The pauses belong to a running daemon, so stored ones are not shown when none runs.
  if (status.daemon_running) add_join_pauses(home, status.subnets);
  if (view == StatusView::nodes) add_nodes(home, known, status.subnets);

  // The worse of the two statuses wins: a document printed with 0 after a store failed with 1
  // exits with 1.
  if (call.json()) return std::max(print_json(status_json(status)), listed_status);
  os::print("{}", status_text(status, view, os::now_ms()));
  return listed_status;
}

int cmd_subnet_status(const Invocation& call) {
  const auto store = load_subnets(call.home());
  if (!store) return store.error();
  const bool nodes = call.has("--nodes");
  if (!call.has("name")) {
    // --nodes decides the view whether or not a name is given; the name only limits the records.
    // So `status lab --nodes` shows one node table and not the mode details.
    return show_status(call, store->subnets, nodes ? StatusView::nodes : StatusView::summary);
  }
  const auto subnet = held_subnet(*store, call.text("name"));
  if (!subnet) return subnet.error();
  return show_status(call, {*subnet}, nodes ? StatusView::nodes : StatusView::one_subnet);
}

}  // namespace

// Runs for `kiv subnet` without a verb: the same summary of every held subnet, followed by the
// hints.
int cmd_subnet_bare(const Invocation& call) {
  const auto store = load_subnets(call.home());
  if (!store) return store.error();
  return show_status(call, store->subnets, StatusView::summary_with_hints);
}

Command status_command() {
  return Command("status", "Show subnet membership: name, paired nodes, endpoints")
      .details(help::status)
      .optional_positional("name", "Limit to one subnet (all member subnets otherwise)")
      .flag("--nodes", "Per-node rows: label, online/offline, [online endpoints/total]")
      .runs(cmd_subnet_status);
}

}  // namespace kiv::cli::subnet
