/*
 * Carries an endpoint across a change of session, or ends its session. The boundary verb hands the
 * new session id to cross_boundary, reports what became of the old session's empowerment, and then
 * resurfaces notifications for the new session. The session-end verb either ends the session
 * softly or tries to erase the endpoint, which live children prevent. Both verbs run gated and
 * keep no state here: what happened is told by the report lines and the exit status.
 */
#include "app/cli/api/resurface.h"
#include "app/cli/api/verbs.h"
#include "base/text/split.h"
#include "service/harness/boundary.h"
#include "service/harness/session_end.h"

namespace kiv::cli::api {
namespace {

void report_carry(const EndpointId& id, const harness::Boundary& boundary, std::string_view to) {
  // Here from is the session that was left behind, and the outcome holds one of several
  // alternatives. One that matches none of the branches below is passed over without a line.
  const auto& [from, outcome] = boundary;
  if (const auto* carried = std::get_if<trust::Carried>(&outcome)) {
    // An emptied record still counts as carried, so this warning comes in addition to the
    // EMPOWER_CARRIED line and not in its place.
    if (carried->emptied) {
      os::report(
          "EMPOWER_CARRY_EMPTIED:{} the previous session's empowerment record could not be removed "
          "and was emptied in place instead — it grants nothing; the authority moved to {}",
          id, to);
    }
    os::report("EMPOWER_CARRIED:{} {} -> {} ({})", id, from, to, text::join(carried->subnets, ","));
  } else if (const auto* dropped = std::get_if<trust::CarryDropped>(&outcome)) {
    os::report(
        "EMPOWER_CARRY_DROPPED:{0} the empowerment could not be moved to {1} ({2}) — it was "
        "DROPPED "
        "rather than left at {3}, so nothing survives to be re-acquired. Re-prove the subnet's "
        "admin code with: kiv api empower <subnet> {0} --admin-code <CODE>",
        id, to, dropped->error, from);
  } else if (const auto* stranded = std::get_if<trust::CarryStranded>(&outcome)) {
    os::report(
        "EMPOWER_CARRY_STRANDED:{} the previous session's empowerment record could neither be "
        "removed nor emptied ({}) and MAY STILL GRANT: {}. Nothing was written at {}. Delete that "
        "file by hand.",
        id, stranded->error, stranded->source.string(), to);
  }
}

int cmd_boundary(const ApiCall& call, const EndpointId& id) {
  const std::string& mode = call.text("mode");
  const std::string& to_session = call.text("--to-session-id");
  if (to_session.empty()) return refused("USAGE: boundary requires a non-empty --to-session-id");

  using enum home::SessionTrigger;
  // The command admits only "clear" and "compact" as mode, so whatever is not "compact" here is
  // "clear".
  const auto boundary =
      harness::cross_boundary(call.home(), id, mode == "compact" ? compact : clear, to_session);
  if (!boundary) return refused("{}", boundary.error());
  // The carry is reported and does not alter the status: once the boundary is crossed the verb
  // returns 0, even if the empowerment was dropped or stranded.
  report_carry(id, *boundary, to_session);
  os::report("BOUNDARY:{}:{} -> {}", mode, id, to_session);
  // No manifest is passed, so there is none to supply a notification command.
  resurface_notifs_with(call.home(), id, std::nullopt);
  return 0;
}

int cmd_session_end(const ApiCall& call, const EndpointId& id) {
  if (!call.has("--erase")) {
    harness::end_session_softly(call.home(), id);
    return done("SESSION_END:{} (soft; spool + history preserved)", id);
  }
  // Three results come back: an error, an empty list when the endpoint was erased, or the child
  // perches that kept it from being erased. In the last case the endpoint was only soft-cleaned,
  // so the verb returns 1.
  const auto children = harness::erase_endpoint(call.home(), id);
  if (!children) return refused("SESSION_END_FAIL:{}: {}", id, children.error());
  if (children->empty()) return done("SESSION_END:{} (erased)", id);

  os::report("CASCADE_GUARD:{} hosts {} live child perch(es) — soft-cleaned, not erased:", id,
             children->size());
  for (const Path& child : *children) os::report("  {}", child.string());
  return 1;
}

}  // namespace

Command boundary_command() {
  return Command("boundary",
                 "Rebind the perch to a new session_id, preserving identity (a context "
                 "clear/compact boundary)")
      .positional("mode", {}, {.choices = {"clear", "compact"}})
      .positional("id")
      .required_option("--to-session-id", "The new session id to rebind the perch to",
                       {.value_name = "TO_SESSION"})
      .with(proof_flags)
      .runs(gated<cmd_boundary>);
}

Command session_end_command() {
  return Command("session-end", "Soft teardown (spool/history preserved); `--erase` hard-wipes")
      .positional("id")
      .flag("--erase")
      .with(proof_flags)
      .runs(gated<cmd_session_end>);
}

}  // namespace kiv::cli::api
