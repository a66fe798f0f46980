// The verbs that a shell program calls with its link token, the whole of its credential. None of
// them runs the api gate. The token is `--link`'s, or else the one that the launch put in the
// program's environment, which no other account can read.
#include <unistd.h>

#include <algorithm>

#include "app/cli/api/verbs.h"
#include "base/os/environment.h"
#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "core/adapter/identity_env.h"
#include "core/adapter/option.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/home/shell_records.h"
#include "core/home/spool.h"
#include "core/mail/deliver.h"
#include "core/trust/node_key.h"
#include "service/live/rest.h"
#include "service/shell/drive_client.h"
#include "service/shell/frames.h"
#include "service/shell/lifecycle.h"
#include "service/shell/linkhost.h"
#include "service/shell/owner_grant.h"
#include "service/shell/tunnel_client.h"
#include "service/supervisor/service_client.h"

namespace kiv::cli::api {
namespace {

constexpr std::string_view link_help =
    "Shell link token (the per-link credential from launch); by default KIV_LINK_TOKEN from the "
    "environment";
// Shared by the verbs that take both an id and a token; link_holder enforces the match that it
// promises.
constexpr std::string_view instance_help =
    "The shell instance id (must match the link token's instance)";

// The option wins over the environment whenever it is given, even with an empty value. An empty
// variable counts as no token at all.
std::optional<std::string> presented_token(const cmdline::Matches& call) {
  if (call.has("--link")) return call.text("--link");
  return os::env_nonempty(adapter::link_token_variable);
}

// The instance that holds the token, if it is the one named. Otherwise the refusal is written.
std::optional<shell::ShellRef> link_holder(const ApiCall& call, std::string_view tag) {
  // The tag is the calling verb's own prefix, so the same three refusals can be told apart by
  // verb. A caller that gets nothing back returns 1 without writing more.
  const std::string& id = call.text("id");
  const auto token = presented_token(call);
  if (!token) {
    os::report("{}:{}: no link token: give --link, or run with {} set", tag, id,
               adapter::link_token_variable);
    return std::nullopt;
  }
  // The token alone finds the instance, and the id is only compared afterwards. Naming another
  // instance therefore never gives access to it; with a token of shell A and the id of shell B,
  // the call is refused.
  const auto holder = shell::find_shell_by_token(call.home(), *token);
  if (!holder) {
    os::report("{}:{}: no instance holds this link token", tag, id);
    return std::nullopt;
  }
  if (holder->shell != id) {
    os::report("{}:{}: the link token belongs to {}", tag, id, holder->shell);
    return std::nullopt;
  }
  return holder;
}

// The owner's busy or idle state, for a shell that has just bound. Losing it costs nothing.
void emit_link_activity(const Home& home, const shell::ShellRef& shell, std::string_view token) {
  const home::PerchActivity activity = home::read_activity_at(home::Perch(home, shell.owner));
  // An owner with no recorded start of its state is given the present time, so the frame carries a
  // time either way.
  const std::string frame = shell::compose_activity_frame(shell.owner, activity.idle,
                                                          activity.since_ms.value_or(os::now_ms()));
  std::ignore = shell::drive_write(home, shell::DriveHub::Kind::activity, shell, token, frame);
}

// A service that waits for its adapter's first shell may start now. Nothing of that is the bind's.
void raise_bind_reconcile(const Home& home, const home::ShellInfo& info) {
  // The recorded name may carry an option besides the adapter, and the service is reconciled by
  // the adapter part alone.
  const std::string adapter(adapter::split_option(info.adapter_name).adapter);
  std::ignore =
      supervisor::adapter_service_reconcile(home, adapter, supervisor::ReconcileReason::bind);
}

// No id is asked for, so link_holder is not used: the token by itself says which instance to bind.
// Once BOUND_SHELL is written the verb returns 0, whatever becomes of the tunnel, the activity
// frame or the reconcile.
int cmd_bind_shell(const ApiCall& call) {
  const auto presented = presented_token(call);
  if (!presented) {
    return refused("BIND_SHELL_REFUSED: no link token: give --link, or run with {} set",
                   adapter::link_token_variable);
  }
  const std::string& token = *presented;
  const auto bound = shell::bind_shell_by_token(call.home(), token);
  if (!bound) return refused("BIND_SHELL_REFUSED: no instance holds this link token");
  os::report("BOUND_SHELL:{} owner={} status=online", bound->shell, bound->owner);
  const auto info = home::read_shell_info(bound->perch(call.home()));
  // An error gives a warning, true says that a tunnel was opened, and false passes without a line.
  // An unreadable shell record is treated as false, because the tunnel cannot be set up without
  // it.
  const Result<bool> tunnel = info ? shell::ensure_shell_tunnel(call.home(), *bound, *info) : false;
  if (!tunnel) {
    os::report("SHELL_TUNNEL_WARN:{}: {}", bound->shell, tunnel.error());
  } else if (*tunnel) {
    os::report("SHELL_TUNNEL_OPEN:{}", bound->shell);
  }
  // This comes after the bind, since the frame is meant for a shell that is online. It needs only
  // the owner and the token and so runs even without the shell record, whereas the reconcile below
  // needs the adapter name from it.
  emit_link_activity(call.home(), *bound, token);
  if (info) raise_bind_reconcile(call.home(), *info);
  return 0;
}

int cmd_poll_shell(const ApiCall& call) {
  const auto shell = link_holder(call, "AUTH_REFUSED");
  if (!shell) return 1;
  const home::Perch perch = shell->perch(call.home());
  // link_holder returned a shell only because a token was present, so reading the token again here
  // finds one. The key made from it is used to restamp every row below.
  const shell::LinkKey key = shell::link_key(*presented_token(call));
  const auto rows =
      home::claim(perch, home::ClaimWindows::all_but_active_only, {home::TakerLeg::hook_poll});
  // A claim that fails ends the poll with no output and status 0.
  if (!rows) return 0;
  std::string out;
  for (const home::SpooledMsg& row : *rows) {
    // Each body is restamped under this link's key before it is printed, and each ends with a line
    // feed so that the reader can split the output by lines.
    out += shell::restamp_for_drain(perch, key, row.body) + '\n';
  }
  // The rows have been claimed by now, so a failed print must not end as an ordinary return of 0.
  if (auto printed = os::try_print(os::Stream::out, out); !printed) {
    os::exit_after_failed_print(os::Stream::out, printed.error());
  }
  return 0;
}

// Names the frames that came along with the one in the status line. With all three present the
// result is " (+activity+attach)". When activity is itself the headline, after_drive is false and
// only " (+attach)" can remain.
std::string drive_extras(const shell::DriveResult& taken, bool after_drive) {
  std::vector<std::string_view> extras;
  if (after_drive && taken.activity) extras.push_back("activity");
  if (taken.attach) extras.push_back("attach");
  return extras.empty() ? "" : fmt::format(" (+{})", text::join(extras, "+"));
}

int cmd_drive_poll(const ApiCall& call) {
  const auto shell = link_holder(call, "DRIVE_POLL_REFUSED");
  if (!shell) return 1;
  const auto taken = shell::drive_take(call.home(), *shell, *presented_token(call));
  if (!taken) return refused("DRIVE_POLL_FAIL:{}: {}", shell->shell, taken.error());
  std::string out;
  // The order of this list is the order the command's help promises: drive, activity, attachment.
  // Absent frames leave no blank line, so a reader cannot tell the kind from the line's position.
  for (const auto& frame : {taken->frame, taken->activity, taken->attach}) {
    if (frame) out += *frame + '\n';
  }
  if (auto printed = os::try_print(os::Stream::out, out); !printed) {
    return refused("DRIVE_POLL_FAIL:{}: stdout write: {}", shell->shell, printed.error());
  }
  // The status line is named after the first frame present, in the order they were printed, and
  // the others appear only as extras. An empty take is not a refusal either, so a shell may poll
  // freely.
  if (taken->frame) {
    return done("DRIVE_DELIVERED:{} owner={}{}", shell->shell, shell->owner,
                drive_extras(*taken, true));
  }
  if (taken->activity) {
    return done("ACTIVITY_DELIVERED:{} owner={}{}", shell->shell, shell->owner,
                drive_extras(*taken, false));
  }
  if (taken->attach) return done("ATTACH_DELIVERED:{} owner={}", shell->shell, shell->owner);
  return done("DRIVE_EMPTY:{} (no pending drive)", shell->shell);
}

int tunnel_send(const ApiCall& call, const shell::ShellRef& shell, std::uint64_t stream) {
  const auto sent = shell::tunnel_send_all(call.home(), stream, os::FdRef(STDIN_FILENO), false);
  if (!sent) return refused("TUNNEL_FAIL:{}: {}", shell.shell, sent.error());
  return done("TUNNEL_SENT:{} bytes={}", shell.shell, *sent);
}

// Each run makes a single receive. A program that wants the whole stream must call again until the
// status line ends in "(eof)", and a count of zero without that mark does not mean the end.
int tunnel_recv(const ApiCall& call, const shell::ShellRef& shell, std::uint64_t stream) {
  const auto received = shell::tunnel_recv(call.home(), stream);
  if (!received) return refused("TUNNEL_FAIL:{}: recv: {}", shell.shell, received.error());
  // The bytes go straight to the descriptor with no line feed added, so binary data arrives
  // unchanged.
  if (auto written = os::write_all(os::FdRef(STDOUT_FILENO), received->bytes); !written) {
    return refused("TUNNEL_FAIL:{}: stdout write: {}", shell.shell, written.error());
  }
  return done("TUNNEL_RECV:{} bytes={}{}", shell.shell, received->bytes.size(),
              received->finished ? " (eof)" : "");
}

int cmd_tunnel(const ApiCall& call) {
  const auto shell = link_holder(call, "TUNNEL_REFUSED");
  if (!shell) return 1;
  const auto stream =
      shell::tunnel_resolve(call.home(), *shell, shell::TunnelEnd::shell, *presented_token(call));
  // The result has two layers: an error means that the lookup itself failed, while an empty value
  // means that it worked and found no live tunnel. That is why the stream is dereferenced twice
  // below.
  if (!stream) return refused("TUNNEL_FAIL:{}: resolve: {}", shell->shell, stream.error());
  if (!*stream) {
    return refused("NO_TUNNEL:{}: no live tunnel (declare [shell.tunnel] + relink)", shell->shell);
  }
  // The command declares no choices for the direction, so it is checked here, after the token and
  // the tunnel. A wrong word therefore gives the usage line and status 2 only when a live tunnel
  // exists; before that the other refusals come first.
  const std::string& direction = call.text("direction");
  if (direction == "send") return tunnel_send(call, *shell, **stream);
  if (direction == "recv") return tunnel_recv(call, *shell, **stream);
  os::report("USAGE: api tunnel <id> <send|recv> [--link <token>] (got '{}')", direction);
  return 2;
}

int cmd_emit(const ApiCall& call) {
  const auto shell = link_holder(call, "EMIT_REFUSED");
  if (!shell) return 1;
  const std::string& id = call.text("id");
  const auto info = home::read_shell_info(shell->perch(call.home()));
  if (!info) return refused("EMIT_REFUSED:{}: shell perch record unreadable", id);
  // The permitted types are looked up in the registered adapter at each call, so a shell whose
  // adapter is no longer registered can emit nothing.
  const auto adapter = shell::shell_adapter(call.home(), info->adapter_name);
  if (!adapter)
    return refused("EMIT_REFUSED:{}: adapter {} not registered", id, info->adapter_name);
  const std::string& type = call.text("--type");
  const std::vector<std::string>& vocabulary = adapter->table.sensory.types;
  // The type must match an entry exactly, and an adapter that declares no sensory types refuses
  // them all.
  if (std::ranges::find(vocabulary, type) == vocabulary.end()) {
    return refused("SENSORY_TYPE_UNKNOWN:{}: the shell's sensory vocabulary is [{}]", type,
                   text::join(vocabulary, ", "));
  }
  const std::string frame = shell::compose_sensory_frame(shell->shell, type, call.text("payload"));
  // Delivery is tried only if the owner is online. An offline owner and a failed delivery both end
  // at the dropped line below, which is an expected outcome and not a refusal, so the payload is
  // kept nowhere for a later try.
  if (mail::is_online(call.home(), shell->owner) &&
      mail::deliver_tcp(call.home(), shell->owner, shell->shell, frame)) {
    return done("SENSORY_DELIVERED:{} -> {} type={}", shell->shell, shell->owner, type);
  }
  return done("SENSORY_DROPPED:{} type={} (owner {} not live — sensory is never spooled)",
              shell->shell, type, shell->owner);
}

// Holding the link token is not enough here: the shell must also have the grant, which is checked
// against this node's id. Everything that fails before the suspend leaves the owner as it was.
int cmd_owner_shutdown(const ApiCall& call) {
  const auto shell = link_holder(call, "OWNER_SHUTDOWN_REFUSED");
  if (!shell) return 1;
  const auto key = trust::load_existing_node_key(call.home());
  if (!key) {
    return refused("OWNER_SHUTDOWN_REFUSED:{}: no node identity — no grant can exist",
                   shell->shell);
  }
  if (!shell::may_shut_owner_down(call.home(), *shell, key->node_id().str())) {
    return refused(
        "OWNER_SHUTDOWN_REFUSED:{}: can_shutdown not granted — the shell manifest's can_shutdown "
        "flag is the only authoring path (no escalation)",
        shell->shell);
  }
  // The answer is an error, or nothing when the owner was already resting, or the pair of states
  // that it moved between. Repeating the call on a resting owner is therefore reported as a no-op.
  const auto edge = live::daemon_rest_event(call.home(), shell->owner, live::RestEvent::suspend);
  if (!edge) return refused("OWNER_SHUTDOWN_FAIL:{}: {}", shell->owner, edge.error());
  if (!*edge) return done("OWNER_SHUTDOWN_NOOP:{} (already resting)", shell->owner);
  return done("OWNER_SHUTDOWN:{} by {} ({} -> {})", shell->owner, shell->shell,
              live::rest_state_name((*edge)->from), live::rest_state_name((*edge)->to));
}

}  // namespace

// The shell's poll has no command of its own in this namespace, so this is the way in from
// outside. link_holder still checks the token, whatever polls_as_shell has said.
int run_poll_shell(const Invocation& call) { return run_verb(call, cmd_poll_shell); }

// Decides only which kind of poller is calling, and changes nothing. True is no proof that the
// token is good.
bool polls_as_shell(const Invocation& call) {
  // The option is the mark of a shell, so even a wrong token given this way counts as one and gets
  // link_holder's refusal.
  if (call.has("--link")) return true;
  const auto token = presented_token(call);
  if (!token) return false;
  const std::string& id = call.text("id");
  const auto holder = shell::find_shell_by_token(call.home(), *token);
  // A token from the environment settles the matter only if its instance is the one named, because
  // an endpoint's own poll may run with such a variable set.
  if (holder && holder->shell == id) return true;
  // A program that has a token and names no endpoint is a shell's, and is told what is wrong
  // with its token rather than that no endpoint is called so.
  if (call.has("--token") || call.has("--session-id")) return false;
  // With a token in the environment that does not fit the id, an id that names an existing
  // endpoint is left to the endpoint's poll. One that does not parse, or has no info file, is
  // treated as the shell's.
  const auto endpoint = PerchName::parse(id);
  return !endpoint || !os::exists(home::Perch(call.home(), *endpoint).info_file());
}

// There is no positional id, in keeping with cmd_bind_shell, which finds the instance from the
// token.
Command bind_shell_command() {
  return Command("bind-shell",
                 "Shell-binary bind: resolves the instance by its link token alone and flips it "
                 "online. The credential is the auth: no token, no bind")
      .option("--link",
              "The link token the broker minted at launch; by default KIV_LINK_TOKEN from the "
              "environment")
      .runs(ungated<cmd_bind_shell>);
}

Command emit_command() {
  return Command("emit",
                 "Emit a shell sensory payload to the owner's live session: never spooled, "
                 "dropped with a diagnostic when the owner is not live. The link token is the auth")
      .positional("id")
      .required_option("--type")
      .positional("payload", "The sensory payload (descriptive text / encoded blob reference)")
      .option("--link", link_help)
      .runs(ungated<cmd_emit>);
}

Command drive_poll_command() {
  return Command("drive-poll",
                 "Take and clear a shell's pending frames, exactly once: the drive frame, then "
                 "the activity frame, then the attachment frame, each on its own line of "
                 "standard output. The status line goes to standard error")
      .positional("id", instance_help)
      .option("--link", link_help)
      .runs(ungated<cmd_drive_poll>);
}

Command tunnel_command() {
  return Command("tunnel",
                 "Use the shell end of the opaque byte tunnel: `send` pipes raw standard input "
                 "into it, `recv` drains buffered bytes to raw standard output. The link token is "
                 "the auth; the stream resolves only under the live link")
      .positional("id", instance_help)
      .positional("direction", "`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)")
      .option("--link", link_help)
      .runs(ungated<cmd_tunnel>);
}

Command owner_shutdown_command() {
  return Command("owner-shutdown",
                 "A shell suspends its linked owner directly, bypassing agent comms — gated by "
                 "the manifest `can_shutdown` pre-consent grant, fail-closed. The firing shell "
                 "cascades offline with its siblings, by design")
      .positional("id", instance_help)
      .option("--link", link_help)
      .runs(ungated<cmd_owner_shutdown>);
}

}  // namespace kiv::cli::api
