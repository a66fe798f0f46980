#include "app/cli/rc.h"

#include "app/attach/code_prompt.h"
#include "app/cli/family.h"

namespace kiv::cli {
namespace {

constexpr std::string_view rc_details =
    "Connects to a kiv-hosted session and drives it as a terminal. A session on this node is "
    "attached on a connection of its own to this node's daemon; one on another node, through a "
    "stream to that node's daemon, which checks your access. Detach with the "
    "**ctrl-b** prefix then `d` (`ctrl-b ctrl-b` sends a literal ctrl-b); detaching leaves the "
    "session running on the broker. `--view` watches read-only.";

constexpr std::string_view code_details =
    "The engine room is the one that does. Either the subnet's member code or its admin code is "
    "accepted. Wrong codes are rate-limited and, repeated, raise a notification. Omit it to be "
    "prompted interactively (Esc cancels) — preferred where possible, since a code passed on the "
    "command line is readable by other processes on this machine while it is still valid.";

int rc_failed(std::string_view target, const Error& error) {
  return failed("RC_FAIL:{}: {}", target, error);
}

int cmd_rc(const Invocation& call) {
  using enum attach::AttachIntent;
  const auto intent = call.has("--view") ? viewer : call.has("--take") ? take : control;
  return run_rc(call.home(), {.target = std::string(call.text("id")),
                              .intent = intent,
                              .code = std::optional<std::string>(call.optional_text("--code"))});
}

}  // namespace

int attach_terminal(const Home& home, const attach::AttachRequest& request) {
  const auto attached = attach::run_attach_inner(home, request);
  return attached ? 0 : report_attach_failure(request.target, attached.error());
}

int report_attach_failure(std::string_view target, const ErrorOf<attach::AttachFail>& failure) {
  if (failure.kind == attach::AttachFail::failed) {
    return rc_failed(target, Error{.text = failure.text});
  }
  return failed("{}", failure.text);
}

int run_rc(const Home& home, attach::AttachRequest request) {
  if (!request.code && request.target == protocol::engine_room_id) {
    const auto code = attach::prompt_bringup_code(home, request.target);
    if (!code) return rc_failed(request.target, code.error());
    if (!*code) {
      return succeeded("RC_CANCELLED:{}: no code entered; nothing attached", request.target);
    }
    request.code = *code;
  }
  return attach_terminal(home, request);
}

Command rc_command() {
  return Command("rc", "Attach a local terminal to a broker-held endpoint PTY")
      .details(rc_details)
      .positional("id", "The endpoint id whose broker-held session to attach")
      .flag("--view", "Read-only: render output, forward no input", {.conflicts = {"--take"}})
      .flag("--take",
            "Take control: kick the current controller (a loud notice to them) and drive. Use on "
            "an endpoint another node controls")
      .option("--code",
              "The current six-digit code for the endpoint's subnet, when the endpoint asks for "
              "one before handing over its controls",
              {.details = code_details})
      .runs(cmd_rc);
}

}  // namespace kiv::cli
