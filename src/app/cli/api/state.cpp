#include <unistd.h>

#include "app/cli/api/help.h"
#include "app/cli/api/verbs.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/this_process.h"
#include "base/text/utf8.h"
#include "core/home/info.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/mail/io_bus.h"
#include "link/ipc/daemon_control.h"
#include "service/harness/auth.h"
#include "service/harness/ingest.h"
#include "service/harness/turn_state.h"
#include "service/harness/user_input.h"
#include "service/hosting/hosted_delivery.h"

namespace kiv::cli::api {
namespace {

struct StateReport {
  bool idle = false;
  bool mid = false;  // The payload is a span from the middle of the agent's turn.
  std::optional<std::string> payload;

  bool has_user_words() const { return payload && !idle && !mid; }
};

// The turn's state matters more than its text, so trouble with the text does not stop the report.
std::string read_piped_payload() {
  const auto bytes = os::read_to_end(STDIN_FILENO);
  if (!bytes) os::report("STATE_PAYLOAD_WARN: cannot read standard input: {}", bytes.error());
  return text::utf8_lossy(bytes.value_or(""));
}

Result<std::optional<std::string>> read_payload(const ApiCall& call) {
  const auto file = call.optional_text("--payload-file");
  if (call.has("--payload-stdin")) {
    if (!file) return read_piped_payload();
    return fail(
        "STATE_PAYLOAD_AMBIGUOUS: --payload-stdin and --payload-file are both set; pass exactly "
        "one");
  }
  if (!file) return std::nullopt;
  return KIV_TRY(with_context("STATE_PAYLOAD_UNREADABLE:" + *file, os::read_text_file(*file)));
}

Result<StateReport> read_report(const ApiCall& call) {
  StateReport report{.idle = call.text("state") == "idle", .mid = call.has("--mid")};
  report.payload = KIV_TRY(read_payload(call));
  if (report.mid && report.idle) {
    return fail(
        "STATE_MID_ON_IDLE: --mid marks a MID-turn span, and `idle` reports the turn's close; drop "
        "one of them");
  }
  if (report.mid && !report.payload) {
    return fail(
        "STATE_MID_NO_PAYLOAD: --mid marks a payload as a mid-turn span; pass --payload-stdin or "
        "--payload-file");
  }
  return report;
}

void ingest(const ApiCall& call, const EndpointId& id, const StateReport& report) {
  if (!report.payload) return;
  const Home& home = call.home();
  mail::publish_io(home, {.endpoint = id,
                          .kind = report.has_user_words() ? "USER_INPUT" : "AGENT_OUTPUT",
                          .payload = *report.payload,
                          .mid = report.mid});
  const auto& manifest = call.context().manifest;
  if (!manifest || !manifest->io || !manifest->io->parses_shortform()) return;
  harness::dispatch_ingest_shortform(home, id, *report.payload, [](const courier::Verdict& sent) {
    os::report("{}", courier::render(sent));
  });
  harness::dispatch_ingest_seal_mints(home, id, *report.payload, report.mid);
}

int turn_busy(const ApiCall& call, const EndpointId& id, const StateReport& report) {
  if (report.has_user_words()) {
    harness::report_user_input(call.home(), id, call.proof().session_id.value_or(""),
                               *report.payload);
  }
  harness::mark_busy(call.home(), id);
  os::report("BUSY:{}", id);
  ingest(call, id, report);
  return 0;
}

// The daemon that begins a session for the endpoint takes the perch's lock once the session is
// recorded, and takes away a marker that an earlier session's report left: a report that was on
// its way from a session that ended as the new one began is checked again under the lock, and
// either marks the endpoint idle before the new session begins, or not at all. False for the
// latter.
Result<bool> mark_idle_if_admitted(const ApiCall& call, const EndpointId& id) {
  const os::FileLock lock = KIV_TRY(home::lock_perch_sentinel(home::Perch(call.home(), id)));
  if (!harness::still_admitted(call.home(), id, call.proof())) return false;
  // The program made its report when it started this process, which may have taken seconds to
  // get here on a loaded machine.
  std::optional<home::ReportMade> made;
  if (const auto started = os::process_started_at(os::Pid(::getpid()))) {
    made = home::ReportMade{.ticks = *started, .began_ns = os::began_since_boot_ns()};
  }
  KIV_TRY(harness::mark_idle(call.home(), id, made));
  return true;
}

int turn_idle(const ApiCall& call, const EndpointId& id, const StateReport& report) {
  const Home& home = call.home();
  const auto marked = mark_idle_if_admitted(call, id);
  if (!marked) return refused("STATE_FAIL:{}: {}", id, marked.error());
  if (!*marked) return refused("AUTH_REFUSED:{} (need --token or matching --session-id)", id);
  const bool arms = !call.has("--no-gate");
  if (arms) harness::arm_turn_echo(home, id);
  os::report("IDLE:{} ({})", id, arms ? "gate-armed" : "no-gate");
  ingest(call, id, report);
  // Most reports find nothing waiting: the daemon is asked whether it runs only where something
  // does, since each question wakes it.
  if (home::pending_count(home::Perch(home, id)).value_or(1) > 0 && ipc::is_running(home)) {
    hosting::drain_idle_spool(home, id);
  }
  return 0;
}

int cmd_state(const ApiCall& call) {
  const auto report = read_report(call);
  if (!report) return refused("{}", report.error());
  const auto id = call.admit("id");
  if (!id) return 1;
  return report->idle ? turn_idle(call, *id, *report) : turn_busy(call, *id, *report);
}

int cmd_echo_gate(const ApiCall& call, const EndpointId& id) {
  if (call.text("action") == "clear") {
    harness::clear_echo_gate(call.home(), id);
    return done("ECHO_GATE_CLEAR:{}", id);
  }
  const auto armed = harness::arm_edge_echo(call.home(), id);
  return armed ? done("ECHO_GATE_SET:{}", id) : refused("ECHO_GATE_FAIL:{}: {}", id, armed.error());
}

}  // namespace

Command state_command() {
  return Command("state", "Set activity state busy|idle (also arms the echo-gate sentinel)")
      .details(help::state_details)
      .positional("state", {}, {.choices = {"busy", "idle"}})
      .positional("id")
      .flag("--no-gate")
      .flag("--payload-stdin", help::state_payload_stdin)
      .option("--payload-file", "Read the IO payload from a file")
      .flag("--mid", help::state_mid)
      .with(proof_flags)
      .runs(ungated<cmd_state>);  // It passes the gate itself, once it has read the payload.
}

Command echo_gate_command() {
  return Command("echo-gate", "Manage the echo-gate sentinel directly")
      .positional("action", {}, {.choices = {"set", "clear"}})
      .positional("id")
      .with(proof_flags)
      .runs(gated<cmd_echo_gate>);
}

}  // namespace kiv::cli::api
