/*
 * Holds the frame that the api verbs run in. Control enters at run_verb, which tries to get a
 * daemon running, resolves the call context and hands both call and context to the verb as an
 * ApiCall; gated verbs then pass through admit. A refusal is written where it is found, so callers
 * only return a status.
 */
#include "app/cli/api/call.h"

#include "app/cli/message_io.h"
#include "link/ipc/daemon_control.h"

namespace kiv::cli::api {

Command proof_flags(Command verb) {
  return std::move(verb)
      .option("--token", "Capability token proving association to the target perch")
      .option("--session-id", "Session id proving association (matches the perch's info.json)");
}

harness::Proof ApiCall::proof() const {
  return harness::Proof::resolve(optional_text("--token"), optional_text("--session-id"));
}

std::optional<EndpointId> ApiCall::endpoint(std::string_view operand) const {
  return checked_id(text(operand));
}

// A malformed id ends before authentication. The gate picks both the check and the wording of its
// refusal.
std::optional<EndpointId> ApiCall::admit(std::string_view operand, Gate gate) const {
  auto id = endpoint(operand);
  if (!id) return std::nullopt;
  const auto outcome = gate == Gate::worker ? harness::worker_authenticate(home(), *id, proof())
                                            : harness::authenticate(home(), *id, proof());
  if (outcome == harness::AuthOutcome::ok) return id;

  if (outcome == harness::AuthOutcome::no_perch) {
    os::report("NO_ENDPOINT:{} has no perch to authenticate against", *id);
  } else if (gate == Gate::worker) {
    os::report(
        "AUTH_REFUSED:{} (need a matching --session-id: the parent's current or the worker's "
        "registration sid)",
        *id);
  } else {
    os::report("AUTH_REFUSED:{} (need --token or matching --session-id)", *id);
  }
  return std::nullopt;
}

int run_verb(const Invocation& call, int (*verb)(const ApiCall&)) {
  // Hooks run these at every turn of their program, and a question to the daemon wakes it: one
  // that holds the home is not asked whether it runs. The verbs that need its answer ask it anyway.
  if (!ipc::holds_home_here(call.home())) {
    // A daemon that cannot be started is only a warning; the verb still runs.
    if (const auto running = ipc::ensure_running(call.home()); !running) {
      os::report("DAEMON_START_WARN: {}", running.error());
    }
  }
  auto context = harness::resolve_call_context(call.home(), call.optional_text("--adapter"),
                                               call.optional_text("--manifest"));
  // Without a context no ApiCall can be built, so this failure does end the call, with status 1.
  if (!context) return refused("{}", context.error());
  return verb(ApiCall(call, *std::move(context)));
}

}  // namespace kiv::cli::api
