#include <tuple>

#include "app/cli/family.h"
#include "app/cli/message_io.h"
#include "core/mail/ready_agent.h"
#include "core/peer/advertise_now.h"

namespace kiv::cli {
namespace {

// Takes the agent over, and returns once it is offline again: after one cycle, once another command
// has taken the endpoint down, or with the error of an output that takes no more.
Result<> listen(const Home& home, const EndpointId& id, mail::ReadyAgent agent, bool once) {
  const mail::Deliver show = listener_step(home, id);
  if (once) return agent.relay().run_once(show);
  KIV_TRY(agent.relay().drain_backlog(show));
  while (agent.still_ready()) KIV_TRY(agent.relay().pump_once(show));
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
  auto agent = mail::ReadyAgent::start_homed(home, *id, call.optional_text("--subnet"));
  if (!agent) return refuse(agent.error());
  std::ignore = peer::request_advertise_now(home);
  ok_line(fmt::format("READY:{}", *id));

  const Result<> listened = listen(home, *id, *std::move(agent), call.has("--once"));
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
