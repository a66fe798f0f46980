/*
 * Carries a launch request from a command to the daemon over the drive control socket, and decides
 * what the command does when that does not work. The caller sends one request, reads an
 * acknowledgement within a shared budget, and then reads the outcome. The daemon's side checks the
 * request, acknowledges it before it launches, and reports a pid or an error. The error kind
 * records how far the exchange got, and launch_shell_from uses it to choose between launching
 * here, standing down and giving up, so that one request does not start two processes.
 */
#include "service/shell/launch_route.h"

#include <filesystem>

#include "base/os/output.h"
#include "core/home/liveness.h"
#include "core/home/shell_process.h"
#include "link/ipc/broker_conn.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "service/shell/linkhost.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto ack_budget = 5s;

// A path that cannot be resolved, for instance because it does not exist, is compared as it was
// spelled.
Path canonical_or_same(const Path& path) {
  std::error_code error;
  const Path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved;
}

// The kind is not_launched, which lets launch_shell_from make the launch itself. Use this only
// where no daemon can have accepted the request.
LaunchRouteError no_daemon(std::string text) {
  return {LaunchRouteKind::not_launched, fmt::format("LAUNCH_ROUTE_NO_DAEMON: {}", text)};
}

// The refusal, or none to accept.
std::optional<std::string> refusal(const Home& home, const ShellLaunchReq& request) {
  // The home is compared first, since the same owner and shell id could exist in another home.
  // Resolving both paths lets two spellings of one directory, such as through a symlink, match.
  const Path own = home.fenery_dir();
  if (canonical_or_same(own) != canonical_or_same(Path(request.fenery))) {
    return fmt::format(
        "LAUNCH_REFUSED_FOREIGN_HOME: this daemon serves fenery {} — the caller's instance lives "
        "in {}, whose launches are not this daemon's to make",
        own, request.fenery);
  }
  // An owner name that does not parse is turned into a no_shell error, so it is refused by the
  // same branch as an unknown shell.
  const auto owner = PerchName::parse(request.owner);
  const auto target = owner ? resolve_link_target(home, *owner, request.shell_id)
                            : LinkResult<LinkTarget>(fail(link_error(LinkErrorKind::no_shell)));
  if (!target) {
    return fmt::format(
        "LAUNCH_REFUSED_UNRESOLVED: {}/{} does not resolve to a launchable instance here ({})",
        request.owner, request.shell_id, target.error().text);
  }
  // An absent receipt counts as relay, as it does in launch_shell.
  const auto receipt = target->table.command_receipt;
  if (receipt && *receipt != adapter::CommandReceipt::relay) {
    return fmt::format(
        "LAUNCH_REFUSED_RECEIPT: {}/{} declares a command_receipt whose launch does not take this "
        "path (stdin already spawns broker-side; http refuses at spawn)",
        request.owner, request.shell_id);
  }
  return std::nullopt;
}

// Runs after the acceptance, so a broken stream or an unreadable result is lost and not
// not_launched: the shell may already be running. The read has no deadline, because the budget
// covers only the wait for the acknowledgement.
Result<os::Pid, LaunchRouteError> await_outcome(ipc::FrameStream& stream) {
  auto envelope = stream.read_frame();
  if (!envelope) {
    return fail(LaunchRouteError{
        LaunchRouteKind::lost,
        fmt::format("the accepting daemon hung up before reporting the outcome ({})",
                    envelope.error())});
  }
  if (envelope->is<ShellLaunchAck>()) {
    return fail(
        LaunchRouteError{LaunchRouteKind::failed, "the daemon acked twice — no outcome reported"});
  }
  auto outcome = envelope->take<ShellLaunchResult>();
  if (!outcome) {
    return fail(LaunchRouteError{LaunchRouteKind::lost,
                                 fmt::format("unreadable launch outcome ({})", outcome.error())});
  }
  // A pid decides the outcome, even if an error text came with it.
  if (outcome->pid) return static_cast<os::Pid>(*outcome->pid);
  return fail(
      LaunchRouteError{LaunchRouteKind::failed,
                       outcome->error.value_or("the daemon reported neither a pid nor an error")});
}

}  // namespace

Result<os::Pid, LaunchRouteError> shell_launch(const Home& home, const ShellRef& shell) {
  // One budget for the whole wait, from the connect to the acknowledgement.
  const os::Deadline acked_by = ack_budget;
  // The deadline is shared: if the connect takes three seconds, the write and the read have two
  // left. A connect that runs out of time is still not_launched, since no request has been sent.
  auto connected = ipc::connect_local(ipc::drive_socket_name(home), acked_by);
  if (!connected) {
    return fail(no_daemon(
        fmt::format("no daemon answered the drive control socket ({})", connected.error())));
  }
  ipc::FrameStream& stream = *connected;
  const ShellLaunchReq request{shell.owner.str(), shell.shell.str(), home.fenery_dir().native()};
  if (auto sent = stream.write_frame(request, acked_by); !sent) {
    return fail(
        no_daemon(fmt::format("the launch request never reached a daemon ({})", sent.error())));
  }
  auto envelope = stream.read_frame(acked_by);
  // A timeout is kept apart from other read errors because the request was written, and a daemon
  // may yet act on it.
  if (!envelope && envelope.error().kind == ErrorKind::timed_out) {
    return fail(LaunchRouteError{
        LaunchRouteKind::unanswered,
        "LAUNCH_ROUTE_UNANSWERED: no launch ack within 5s — a daemon that predates this op reads "
        "it and answers nothing"});
  }
  if (!envelope) {
    return fail(
        no_daemon(fmt::format("the daemon hung up before accepting ({})", envelope.error())));
  }
  if (envelope->is<ShellLaunchResult>()) {
    return fail(no_daemon(
        "outcome arrived without an accept — protocol violation, treated as never accepted"));
  }
  if (!envelope->is<ShellLaunchAck>()) {
    return fail(no_daemon(fmt::format("expected a launch ack, got kind={}", envelope->kind)));
  }
  auto ack = envelope->take<ShellLaunchAck>();
  if (!ack) return fail(no_daemon(fmt::format("unreadable launch ack ({})", ack.error())));
  // A refusal is an answer that nothing was launched, so it has the kind that permits a launch
  // elsewhere.
  if (!ack->accepted) {
    return fail(LaunchRouteError{
        LaunchRouteKind::not_launched,
        ack->reason.value_or(
            "LAUNCH_REFUSED_UNSTATED: the daemon refused the launch without a reason")});
  }
  return await_outcome(stream);
}

Result<> serve_shell_launch(const Home& home, ipc::FrameStream& stream,
                            const ShellLaunchReq& request) {
  // Once the refusal is written this returns success; an error here would mean that the stream
  // broke.
  if (auto refused = refusal(home, request)) {
    return stream.write_frame(ShellLaunchAck{false, std::move(refused)}, ipc::client_write_bound());
  }
  // The acknowledgement goes out before the launch, so a slow launch does not use up the caller's
  // budget. If it cannot be written, nothing is launched, since a caller that saw no acceptance
  // may launch the shell itself.
  KIV_TRY(stream.write_frame(ShellLaunchAck{true, std::nullopt}, ipc::client_write_bound()));
  // An accepted request has already had its owner parsed in refusal, so value() cannot fail here.
  const auto owner = PerchName::parse(request.owner).value();
  const auto launched = launch_shell_daemon_side(home, owner, request.shell_id);
  const ShellLaunchResult result =
      launched ? ShellLaunchResult{static_cast<std::uint32_t>(*launched), std::nullopt}
               : ShellLaunchResult{std::nullopt, launched.error().text};
  return stream.write_frame(result, ipc::client_write_bound());
}

Result<os::Pid, LaunchFailure> launch_shell_from(bool route, const Home& home,
                                                 const ShellRef& shell,
                                                 std::string_view adapter_name,
                                                 const ShellAdapter& adapter) {
  const auto receipt = adapter.table.command_receipt;
  const auto here = [&]() -> Result<os::Pid, LaunchFailure> {
    auto launched = launch_shell(home, shell, adapter_name, adapter);
    if (!launched) return fail(LaunchFailure{LaunchFailureKind::failed, launched.error().text});
    return *launched;
  };
  // Only relay launches take the route; the daemon would refuse the other receipts anyway.
  if (!route || (receipt && *receipt != adapter::CommandReceipt::relay)) return here();

  // The shell needs the daemon for its drive slots and tunnel anyway. One that cannot start leaves
  // the route unanswered, and the launch is made here.
  std::ignore = ipc::ensure_running(home);
  auto routed = shell_launch(home, shell);
  if (routed) return *routed;
  const LaunchRouteError& error = routed.error();
  switch (error.kind) {
    // The daemon accepted, so a second launch here could give two processes. The caller is told
    // that the result is unconfirmed.
    case LaunchRouteKind::lost:
      return fail(LaunchFailure{LaunchFailureKind::unconfirmed, error.text});
    case LaunchRouteKind::failed: return fail(LaunchFailure{LaunchFailureKind::failed, error.text});
    case LaunchRouteKind::unanswered: {
      // A daemon may have made the launch without answering, so the recorded process is checked
      // first. Only one proven dead allows a launch here; one whose state is unknown counts as
      // running, and its pid is returned as the result.
      const auto process = home::read_shell_process(shell.perch(home));
      if (process && process->pid != 0 &&
          home::relay_liveness(process->pid, process->started_at) != home::RelayLiveness::dead) {
        os::report(
            "SHELL_LAUNCH_ALREADY_LIVE:{}: a launch of this instance is already running (pid={}) "
            "— standing down instead of spawning a second binary",
            shell.shell, process->pid);
        return process->pid;
      }
      break;
    }
    case LaunchRouteKind::not_launched: break;
  }
  os::report(
      "SHELL_LAUNCH_IN_PROCESS:{}: {} — launching it from this command instead, in a session of "
      "its own and with the environment the daemon gives a shell",
      shell.shell, error.text);
  return here();
}

}  // namespace kiv::shell
