// kiv endpoint stop.
#include "app/endpoint/stop.h"

#include <vector>

#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "base/text/split.h"
#include "core/peer/node_names.h"

namespace kiv::cli {
namespace {

using endpoint::StopOutcome;

int cmd_stop(const Invocation& call) {
  const auto id = checked_id(call.text("id"));
  if (!id) return 2;
  const StopOutcome stop = endpoint::stop_endpoint_core(call.home(), *id);
  if (stop.kind == StopOutcome::Kind::survived) {
    return failed("{}", hosting::timeout_line("STOP", *id, stop.root_pid));
  }
  if (stop.kind == StopOutcome::Kind::no_such_endpoint) {
    return failed(
        "NO_SUCH_ENDPOINT:{}: nothing by that id exists on {} — no ready marker, no perch record, "
        "no registered address, no broker session row. Nothing was stopped.",
        *id, peer::node_ident_display(call.home()));
  }
  if (stop.root_pid) os::eprintln("{}", hosting::stale_row_line("STOPPED", *id, *stop.root_pid));
  std::vector<std::string> notes;
  if (!stop.ready_removed) notes.emplace_back("no ready marker");
  if (stop.address_unregistered) notes.emplace_back("address unregistered");
  return notes.empty() ? succeeded("STOPPED:{}", *id)
                       : succeeded("STOPPED:{} ({})", *id, text::join(notes, "; "));
}

}  // namespace

Command endpoint_stop_command() {
  return Command("stop", "Stop an endpoint outright (spool and history preserved)")
      .details(endpoint_help::stop)
      .positional("id", "Perch id to stop")
      .runs(cmd_stop);
}

}  // namespace kiv::cli
