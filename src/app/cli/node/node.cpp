// `kiv node`: running, starting, stopping and refreshing the daemon.

#include "app/cli/access/access.h"
#include "app/cli/family.h"
#include "app/cli/node/status.h"
#include "app/cli/node/stop_guard.h"
#include "app/daemon/brain_main.h"
#include "app/daemon/daemon_main.h"
#include "base/json/names.h"
#include "base/os/environment.h"
#include "base/os/heap.h"
#include "base/text/split.h"
#include "core/home/daemon_start.h"
#include "core/home/stderr_log.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/user_unit.h"

namespace kiv::cli {
namespace {

constexpr int refused_status = 3;
constexpr std::string_view service_label = ipc::SystemdUserService::label;

// The daemon writes to the folder that its home was when it started, and so does all it starts,
// wherever a link on the way comes to point.
Home held_home(const Home& given) {
  Home home = given.resolved();
  if (home.root() != given.root() || os::env("KIV_HOME")) {
    os::set_env("KIV_HOME", home.root().native());
  }
  return home;
}

int cmd_daemon_run(const Invocation& call) {
  os::start_with_small_thread_caches();  // Before anything is done that would be done twice.
  // Asked first: the unit is found only for a home that KIV_HOME does not name.
  const auto manager = ipc::active_service_conflict();
  if (const auto startable = ipc::check_none_started_through(call.home()); !startable) {
    return failed("DAEMON_EXIT: {}", startable.error());
  }
  const Home home = held_home(call.home());
  home::install_stderr_log(home, "broker", 0);
  if (manager) {
    os::report(
        "DAEMON_RUN_CONFLICT: a managed {} service is active; running inline will fight it for the "
        "socket — `kiv node stop` first, or use `kiv node start`",
        *manager);
  }
  const bool through_links = home.root() != call.home().root();
  const Result<> ended =
      daemon::run_daemon(home, through_links ? std::optional(call.home().root()) : std::nullopt);
  return ended ? 0 : failed("DAEMON_EXIT: {}", ended.error());
}

int cmd_daemon_brain(const Invocation& call) {
  os::start_with_small_thread_caches();
  const auto generation = static_cast<std::uint64_t>(call.integer<std::int64_t>("--generation"));
  const auto reason = json::from_name<home::StartReason>(call.text("--start-reason"));
  const Result<> ended =
      daemon::run_brain(call.home(), generation, reason.value_or(home::StartReason::cold));
  return ended ? 0 : failed("BRAIN_EXIT: {}", ended.error());
}

int cmd_daemon_start(const Invocation& call) {
  using enum ipc::StartOutcome;
  const auto outcome = ipc::start_daemon(call.home());
  if (!outcome) return failed("DAEMON_START_FAIL: {}", outcome.error());
  if (outcome == already_running) return succeeded("DAEMON_ALREADY_RUNNING");
  if (outcome == via_service) return succeeded("DAEMON_STARTED (via {})", service_label);
  return succeeded("DAEMON_STARTED");
}

std::optional<std::string> stop_refusal(const Home& home, bool force) {
  const std::vector<std::string> live = live_hosted_session_ids(home);
  if (auto denial = broker_stop_endpoint_denial(ceremony_agent_ground(home), live)) return denial;
  if (force) return std::nullopt;
  if (live.empty()) {
    const auto unreached = ipc::unreached_daemon(home);
    if (!unreached) return std::nullopt;
    return fmt::format(
        "the daemon of this home (pid {}) does not answer here, so it cannot be asked which live "
        "sessions stopping would kill. Re-run with `kiv node stop --force` to stop it anyway — "
        "they come back on the next `kiv node start` — or leave the daemon running.",
        unreached->pid());
  }
  return fmt::format(
      "the daemon is hosting {} live session(s) that stopping would kill: {}. Re-run with `kiv "
      "node stop --force` to stop anyway — they come back on the next `kiv node start` — or leave "
      "the daemon running.",
      live.size(), text::join(live, ", "));
}

int cmd_daemon_stop(const Invocation& call) {
  using enum ipc::StopOutcome;
  if (const auto refusal = stop_refusal(call.home(), call.has("--force"))) {
    os::eprintln("DAEMON_STOP_REFUSED: {}", *refusal);
    return refused_status;
  }
  if (const auto marked = home::set_stop_inhibit(call.home(), os::system_clock()); !marked) {
    os::eprintln("DAEMON_STOP_INHIBIT_WARN: {} — implicit api calls may respawn the daemon",
                 marked.error());
  }
  const auto outcome = ipc::stop_daemon(call.home());
  if (!outcome) return failed("DAEMON_STOP_FAIL: {}", outcome.error());
  if (outcome == not_running) return succeeded("DAEMON_NOT_RUNNING (already stopped)");
  if (outcome == via_service) return succeeded("DAEMON_STOPPED (via {})", service_label);
  return succeeded("DAEMON_STOPPED");
}

int cmd_daemon_refresh(const Invocation& call) {
  if (!ipc::is_running(call.home())) {
    return failed("DAEMON_NOT_RUNNING: nothing to refresh — `kiv node start` brings it up fresh");
  }
  const auto honored = ipc::refresh_brain(ipc::broker_socket_name(call.home()));
  if (!honored) return failed("DAEMON_REFRESH_FAIL:{}", honored.error());
  if (!*honored) {
    return failed(
        "DAEMON_REFRESH_NOT_HONORED: the daemon accepted the request but has no supervisor to "
        "cycle its coordinator (an older or unmanaged daemon) — use `kiv node stop` then `kiv node "
        "start` instead (hosted sessions come back automatically).");
  }
  os::println(
      "Daemon coordinator restarted in place — hosted sessions and connections were not touched. "
      "Run `kiv node status` to confirm.");
  return 0;
}

Command run_command() {
  return Command("run",
                 "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, "
                 "blocking until signalled (the service unit's ExecStart, or manual debugging). "
                 "Never detaches; for a background daemon use `start`")
      .flag("--detached",
            "Hidden, and ignored: accepted so that a service unit or script written for an older "
            "release that passes it still starts the daemon. The daemon runs in the foreground "
            "either way, and `kiv node start` does not pass it",
            {.hidden = true})
      .runs(cmd_daemon_run);
}

Command start_command() {
  return Command("start",
                 "Ensure the daemon is up in the background (idempotent, service-aware): a "
                 "registered OS service is driven via its manager, else a detached daemon is "
                 "spawned. Non-blocking. Also LIFTS a standing operator stop — this is how a "
                 "stopped daemon comes back")
      .runs(cmd_daemon_start);
}

Command stop_command() {
  return Command("stop",
                 "Stop the daemon (service-aware: a managed service is stopped via its manager so "
                 "it does not auto-restart-fight; else a graceful IPC stop). Refuses with a "
                 "warning if it hosts live sessions (they would be killed) — pass --force to stop "
                 "anyway: every process in those sessions, the jobs of their shells too, is hung "
                 "up and, if still there a second later, killed, while a process that left its "
                 "session (started with setsid, or daemonised) is left running. The stop STICKS: "
                 "implicit auto-start (the `kiv api` anchor every harness hook shares) declines to "
                 "bring the daemon back and prints \"daemon stopped by operator — kiv node start "
                 "to resume\", until you explicitly run `kiv node start` (or an update applies and "
                 "restarts it by design)")
      .flag("--force",
            "Stop even when the daemon hosts live sessions, ending every process still in them. "
            "Without it, a daemon with live hosted sessions refuses and names them")
      .runs(cmd_daemon_stop);
}

Command status_command() {
  return Command("status",
                 "Node status: daemon state, member subnets, local endpoints (the bare `kiv node` "
                 "view)")
      .runs(cmd_daemon_status);
}

Command refresh_command() {
  return Command("refresh",
                 "Restart the daemon's coordinator process in place — no binary change, no "
                 "stop/start. Hosted terminals and the network layer keep running untouched; only "
                 "the coordinator cycles. The recovery verb for a stuck coordinator (e.g. endpoint "
                 "bringup wedged) that previously needed a full `daemon stop`/`start` killing "
                 "every hosted session")
      .runs(cmd_daemon_refresh);
}

Command brain_command() {
  return Command("brain",
                 "Hidden: the brain child process. The broker (`daemon run`) spawns + supervises "
                 "this; it connects to the broker over the local IPC, signals ready, and idles. "
                 "Not for direct user invocation")
      .details(
          "The broker stamps `--generation`/`--start-reason` at spawn (generation custody + the "
          "update-vs-crash discriminator). Both are **defaulted** so an older broker that spawns "
          "this brain with the bare old argv still parses (generation 0 / `cold`) — the new-brain "
          "× old-broker N-1 steady state (KH-2.3 handoff-argv-compat).")
      .hidden()
      .option("--generation", "Broker-owned generation counter for this brain instance (KH-2.4)",
              {.type = as_integer<std::int64_t>, .fallback = "0"})
      .option("--start-reason",
              "Why the broker spawned this brain: `cold` | `crash` | `update` (parsed leniently — "
              "an unknown value defaults to `cold`)",
              {.fallback = "cold"})
      .runs(cmd_daemon_brain);
}

}  // namespace

Command node_command() {
  return Command("node", "The per-machine supervisor: run, stop, or status")
      .details(
          "Bare `kiv node` renders the node status view — daemon state, member subnets, local "
          "endpoints.\n\n"
          "`kiv daemon` is the deprecated alias of this command; prefer `kiv node`. Both spellings "
          "parse to the identical command, subcommand for subcommand. The alias is not scheduled "
          "for removal: installed OS service units and scheduled-task rungs on every deployed "
          "machine already carry `kiv daemon run`, and renaming the verb does not rewrite them, so "
          "removal is blocked on an install-artifact migration.")
      .alias("daemon")
      .subcommand(run_command())
      .subcommand(start_command())
      .subcommand(stop_command())
      .subcommand(status_command())
      .subcommand(node_access_command())
      .subcommand(refresh_command())
      .subcommand(brain_command())
      .runs(cmd_daemon_status);
}

}  // namespace kiv::cli
