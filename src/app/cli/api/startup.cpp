/*
 * Brings a session onto its perch by either of two routes. A session hosted by its harness is
 * first recorded by seed under a pid; listen then binds the perch, opens the relay and blocks in
 * its loop. A session spawned in another way is bound by bind, which returns as soon as the
 * endpoint is online. Both routes refuse reserved ids, report the outcome through the same helper,
 * and resurface notifications only after the bind has succeeded.
 */
#include "service/harness/startup.h"

#include <tuple>

#include "app/cli/api/help.h"
#include "app/cli/api/listener.h"
#include "app/cli/api/resurface.h"
#include "app/cli/api/verbs.h"
#include "core/adapter/active_profiles.h"
#include "core/adapter/profiles.h"
#include "service/harness/reserved_bind.h"

namespace kiv::cli::api {
namespace {

int cmd_seed(const ApiCall& call) {
  const auto pid = call.integer<os::Pid>("--pid");
  const std::string& session_id = call.text("--session-id");
  if (session_id.empty()) return refused("USAGE: seed requires a non-empty --session-id");
  const auto planted = harness::plant_seed(call.home(), pid, session_id);
  return planted ? done("SEEDED:{}", pid) : refused("SEED_FAIL:{}: {}", pid, planted.error());
}

// Nothing is bound before this check passes. Callers return 1 on an empty result and write nothing
// themselves.
std::optional<EndpointId> bindable_id(const ApiCall& call) {
  auto id = call.endpoint("id");
  if (!id) return std::nullopt;
  const auto refusal = harness::reserved_bind_refusal(call.home(), *id);
  if (!refusal) return id;
  os::report("RESERVED_ID:{}: {}", *id, *refusal);
  return std::nullopt;
}

// Says whether the bind succeeded.
bool report_bind(const EndpointId& id, const Result<std::string, harness::BindError>& token) {
  if (token) {
    os::report("BOUND:{} token={}", id, *token);
  } else if (token.error().kind == harness::BindFailure::conflict) {
    // The text of a conflict is written as a block just as it stands, while the other failures fit
    // the one-line report.
    std::ignore = os::write_block(token.error().text);
  } else {
    os::report("{}", token.error());
  }
  return token.has_value();
}

// A listener that names no adapter runs under the one that hosts its harness's program.
Result<harness::CallContext, adapter::ResolveError> listener_context(const ApiCall& call,
                                                                     os::Pid anchor) {
  harness::CallContext context = call.context();
  // An adapter that the call names is taken as it is, and the anchor process is consulted only
  // without one. If that lookup fails, KIV_TRY returns the error and nothing has been bound yet.
  if (context.adapter) return context;
  context.adapter = KIV_TRY(adapter::resolve_bind_adapter(call.home(), anchor));
  if (context.manifest) return context;
  // A failure here is tolerated: the listener goes on with an adapter but no manifest, and then
  // skips the psyche_init step and has no notification command.
  if (auto found = adapter::resolve_option(call.home(), *context.adapter)) {
    context.manifest = std::move(found->manifest);
  }
  return context;
}

int cmd_listen(const ApiCall& call) {
  const auto id = bindable_id(call);
  if (!id) return 1;
  const os::Pid anchor = call.optional_integer<os::Pid>("--parent-pid").value_or(os::parent_pid());
  // Zero is refused only when it came from discovery; a pid given with the option is not tested
  // here.
  if (anchor == 0 && !call.has("--parent-pid")) {
    return refused("NO_PARENT_PID: could not resolve the parent pid anchor");
  }
  const auto context = listener_context(call, anchor);
  if (!context) return refused("ADAPTER_UNRESOLVED:{}: {}", *id, context.error());

  const Home& home = call.home();
  const harness::ListenRequest request{.anchor = anchor,
                                       .session_id = call.optional_text("--session-id"),
                                       .adapter = context->adapter,
                                       .subnet = call.optional_text("--subnet")};
  // The perch is bound before the relay, and a failed bind stops here so that no relay is opened
  // for an endpoint this process does not hold.
  if (!report_bind(*id, harness::bind_listener(home, *id, request))) return 1;
  auto relay = mail::Relay::bind(home, *id);
  if (!relay) return refused("LISTEN_FAIL:{}: {}", *id, relay.error());
  // A listener is brought online here only if its manifest declares psyche_init, whereas cmd_bind
  // brings its endpoint online in every case.
  if (context->manifest && context->manifest->session.psyche_init) {
    harness::bring_listener_online(home, *id);
  }
  // READY is written once the relay is bound, so a program that waits for this line does not send
  // before there is a receiver.
  os::report("READY:{}", *id);
  resurface_notifs_with(home, *id, context->manifest);

  // The relay is moved into whichever loop runs and cannot be used here afterwards. The anchor
  // goes to the second loop alone, since a single cycle has no need to watch for being orphaned.
  if (call.has("--once")) return relay_once(home, *id, *std::move(relay));
  return relay_until_orphaned(home, *id, *std::move(relay), anchor);
}

int cmd_bind(const ApiCall& call) {
  const auto id = bindable_id(call);
  if (!id) return 1;
  // The session id is the one from --set-session-id, or else the one in the call's proof. If
  // neither is there it becomes the empty string, which the check below refuses before anything is
  // bound.
  const harness::SpawnedSession session{
      .session_id =
          call.optional_text("--set-session-id").value_or(call.proof().session_id.value_or("")),
      .endpoint_type = protocol::EndpointType::from_tag(call.text("--type")),
      .adapter = call.context().adapter,
      .subnet = call.optional_text("--subnet")};
  if (session.session_id.empty()) {
    return refused("USAGE: bind needs --set-session-id (or $FEN_SESSION_ID)");
  }
  if (!report_bind(*id, harness::bind_spawned(call.home(), *id, session))) return 1;
  // The endpoint is online before its notifications are resurfaced, as in cmd_listen where the
  // manifest asks for it.
  harness::bring_spawned_online(call.home(), *id);
  resurface_notifs_with(call.home(), *id, call.context().manifest);
  return 0;
}

}  // namespace

Command seed_command() {
  return Command("seed", "Harness-hosted startup: record an ephemeral seed keyed by parent pid")
      .required_option("--pid", {}, {.type = as_integer<os::Pid>})
      .required_option("--session-id")
      .runs(ungated<cmd_seed>);
}

Command listen_command() {
  return Command("listen", "Consume a seed and hold the perch + relay loop (blocks)")
      .positional("id")
      .option("--parent-pid",
              "Override the parent-pid anchor (defaults to the self-discovered PPID)",
              {.type = as_integer<os::Pid>})
      .flag("--once", "Drain backlog + one receive cycle, then exit (testability)")
      .option("--subnet", help::listen_subnet)
      .option("--session-id", help::listen_session_id)
      .runs(ungated<cmd_listen>);
}

// The proof flags are accepted although the verb runs ungated, because cmd_bind takes its fallback
// session id from the proof.
Command bind_command() {
  return Command("bind", "Post-spawn bind of a session to its perch")
      .positional("id")
      .option("--set-session-id",
              "The session id discovered post-spawn, written into the perch record",
              {.value_name = "BIND_SESSION"})
      .option("--subnet", "Anchor subnet for a NEW endpoint (see `listen`)")
      .option("--type", help::bind_type,
              {.value_name = "ENDPOINT_TYPE",
               .fallback = protocol::tag_of(protocol::EndpointType::Kind::live_agent)})
      .with(proof_flags)
      .runs(ungated<cmd_bind>);
}

}  // namespace kiv::cli::api
