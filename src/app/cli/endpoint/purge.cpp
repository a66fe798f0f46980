// kiv endpoint purge.
#include "app/endpoint/purge.h"

#include <utility>

#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "base/os/prompt.h"
#include "service/hosting/teardown.h"

namespace kiv::cli {
namespace {

using endpoint::PurgeVerdict;

bool confirm_purge(const EndpointId& id, bool force) {
  const std::string_view records = "(perch tree, context branches, registry + trust rows)";
  const std::string what =
      force ? fmt::format(
                  ": --force will first STOP it if it is running — ending any session it started — "
                  "then delete ALL its records {}.",
                  records)
            : fmt::format(" and ALL its records {}?", records);
  return os::confirm(fmt::format("PURGE '{}'{} This CANNOT be undone. [y/N]: ", id, what));
}

int report_purge(const EndpointId& id, const endpoint::PurgeOutcome& outcome) {
  for (const std::string& note : outcome.notes) os::eprintln("{}", note);
  switch (outcome.verdict) {
    case PurgeVerdict::purged: return succeeded("PURGED:{}", id);
    case PurgeVerdict::reset:
      return succeeded(
          "RESET:{} — records cleared and the subnet/adapter binding dropped. The reserved id is "
          "still this node's engine room; re-bind it before bringing it up.",
          id);
    case PurgeVerdict::needs_elevation:
      return misused(
          "ERROR: resetting '{}' sets this node's governance binding and needs an elevated shell — "
          "re-run it elevated. A subnet code does not stand in for elevation here (it answers a "
          "different question).",
          id);
    case PurgeVerdict::own_session:
      return misused("ERROR: refusing to purge '{}' — it is THIS session's own running endpoint",
                     id);
    case PurgeVerdict::online:
      return failed(
          "ERROR: '{0}' is online — purge is offline-only. Stop it first (`kiv endpoint stop {0}`) "
          "or pass --force to stop-then-purge.",
          id);
    case PurgeVerdict::no_such_endpoint:
      return misused("NO_SUCH_ENDPOINT:{}: this node holds nothing by that id — nothing purged",
                     id);
    case PurgeVerdict::stop_survived:
      return failed(
          "{}\nERROR: nothing was purged — '{}' still has a running session, and removing its "
          "records would leave that tree with no command able to reach it. Reap it as above, then "
          "re-run the purge.",
          hosting::timeout_line("STOP", id, outcome.root_pid), id);
    case PurgeVerdict::perch_remove_failed:
      return failed("ERROR: failed to remove the perch tree for '{}': {}", id, outcome.error);
  }
  std::unreachable();
}

int cmd_endpoint_purge(const Invocation& call) {
  const auto id = checked_id(call.text("id"));
  if (!id) return 2;
  const bool force = call.has("--force");
  if (!call.has("--yes")) {
    if (const auto refusal = endpoint::purge_refusal(call.home(), *id, force)) {
      return report_purge(*id, {.verdict = *refusal});
    }
    if (!confirm_purge(*id, force)) return failed("aborted — nothing purged");
  }
  return report_purge(*id, endpoint::purge_endpoint_core(call.home(), *id, force));
}

}  // namespace

Command endpoint_purge_command() {
  return Command("purge", "Permanently remove an endpoint and every record keyed on it")
      .details(endpoint_help::purge)
      .positional("id", "The endpoint id to remove")
      .flag("--yes", "Skip the interactive confirmation (for scripts / CI)")
      .flag("--force", "Stop the endpoint first if it is online, then purge")
      .runs(cmd_endpoint_purge);
}

}  // namespace kiv::cli
