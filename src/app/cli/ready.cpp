#include <csignal>
#include <tuple>

#include "app/cli/family.h"
#include "app/cli/message_io.h"
#include "base/os/stop_flag.h"
#include "base/os/termination.h"
#include "core/mail/ready_agent.h"
#include "core/peer/advertise_now.h"

namespace kiv::cli {
namespace {

// Ended by its terminal's hang-up or a signal, a listener that left its marker and its row behind
// would be taken for online, and its port for its own, for as long as its pid lived on in another
// process. So each of those ends it as its own end does.
const os::StopFlag& ended_by_signal() {
  static auto* const ended = new os::StopFlag;
  std::ignore = os::on_termination([] { ended->stop(); }, {SIGTERM, SIGHUP, SIGINT});
  return *ended;
}

// Takes the agent over, and returns once it is offline again: after one cycle, once another command
// has taken the endpoint down or a signal has ended it, or with the error of an output that takes
// no more.
Result<> listen(const Home& home, const EndpointId& id, mail::ReadyAgent agent, bool once,
                const os::StopFlag& ended) {
  const mail::Deliver show = listener_step(home, id);
  if (once) return agent.relay().run_once(show);
  KIV_TRY(agent.relay().drain_backlog(show));
  while (agent.still_ready()) {
    if (ended.stopped()) return {};
    KIV_TRY(agent.relay().pump_once(show));
  }
  os::eprintln("READY_ENDED:{}: the endpoint was stopped by another command — no longer listening",
               id);
  return {};
}

int cmd_ready(const Invocation& call) {
  const auto refuse = [&](const Error& error) {
    return failed("READY_FAIL:{}: {}", call.text("id"), error);
  };
  const auto id = EndpointId::parse(call.text("id"));
  if (!id) return refuse(id.error());
  const Home& home = call.home();
  const os::StopFlag& ended = ended_by_signal();
  auto agent = mail::ReadyAgent::start_homed(home, *id, call.optional_text("--subnet"));
  if (!agent) return refuse(agent.error());
  std::ignore = peer::request_advertise_now(home);
  ok_line(fmt::format("READY:{}", *id));

  const Result<> listened = listen(home, *id, *std::move(agent), call.has("--once"), ended);
  std::ignore = peer::request_advertise_now(home);
  if (!listened) os::exit_after_failed_print(os::Stream::out, listened.error());
  return 0;
}

}  // namespace

Command ready_command() {
  return Command("ready", "Become reachable: register the perch and listen (blocks)")
      .details(
          "Drains the spooled backlog first; each received message prints to stdout. With --once, "
          "runs a single drain+receive cycle and exits.")
      .positional("id", "This agent's perch id")
      .flag("--once",
            "Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that "
            "cannot host a long-running listener)")
      .option("--subnet",
              "Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor is "
              "assigned at creation, never guessed)")
      .runs(cmd_ready);
}

}  // namespace kiv::cli
