#include "link/ipc/daemon_control.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <optional>

#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/links_on_the_way.h"
#include "base/os/output.h"
#include "base/os/socket.h"
#include "base/os/spawn.h"
#include "core/adapter/identity_env.h"
#include "core/home/daemon_start.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_files.h"
#include "link/ipc/seed_client.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/user_unit.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto start_window = 5s;
// A daemon that we started and that still runs past the window is coming up slowly, on a busy
// machine or after a relay server that did not answer: it is waited for so much longer.
constexpr auto slow_start_patience = 30s;
constexpr os::Duration first_probe_pause = 2ms;
constexpr os::Duration longest_probe_pause = 25ms;
// Longer than one start can take. Going on without the lock is safe: a second daemon gives way.
constexpr auto spawn_lock_patience = 10s;
constexpr auto wind_down_patience = 8s;
constexpr int connect_attempts = 300;
constexpr auto connect_pause = 10ms;
// A daemon that is wedged, or stopped, still has room in its backlog: the connection is made at
// once.
constexpr auto through_connect_patience = 100ms;

std::optional<os::FileLock> take_turn(const Home& home) {
  auto lock = home::spawn_lock(home, spawn_lock_patience);
  if (lock) return *std::move(lock);
  os::report("DAEMON_SPAWN_LOCK_WARN: {} — spawning unserialized", lock.error());
  return std::nullopt;
}

// If we are root on a user's behalf, the daemon gives that up by itself, as every command does.
// Started by a session's command, it keeps none of that session's identity, not even in the first
// environment block, which its /proc entry shows for as long as it runs. A failure names the file:
// the account that a root run acts for may be unable to enter the executable's folder, and the
// kernel's word alone would say only that nothing is there.
Result<os::Child> spawn_detached() {
  const auto& executable = os::executable_path();
  if (!executable)
    return fail(with_context("cannot find this executable in /proc/self/exe", executable.error()));
  os::Program daemon{*executable, {"daemon", "run"}};
  adapter::withhold_session(daemon);
  return with_context(fmt::format("cannot run {}", executable->native()),
                      os::spawn(daemon, {.leads = os::Leads::session}));
}

struct Launched {
  StartOutcome how;
  std::optional<os::Child> daemon;  // The one that we spawned.

  bool still_starting() const {
    if (!daemon) return false;
    const auto ended = daemon->wait_for(os::Duration::zero());
    return ended && !*ended;
  }
};

Result<Launched> launch() {
  if (SystemdUserService::detected()) {
    const auto started = SystemdUserService::start();
    if (started) return Launched{StartOutcome::via_service, std::nullopt};
    os::report("DAEMON_SERVICE_START_FALLBACK: {} — starting a manual daemon", started.error());
  }
  return Launched{StartOutcome::spawned, KIV_TRY(spawn_detached())};
}

std::string elsewhere_text(const os::LockHolder& daemon) {
  return fmt::format(
      "the daemon of this home (pid {}) listens in another network namespace, where it was "
      "started, so its sockets do not answer here",
      daemon.pid());
}

// Why no daemon is to be started for the home. One that listens in another network namespace
// holds it: a new daemon would only give way to it, once the start window has passed. One that
// was started through the home's path holds the folder that the path led to then.
Result<> check_startable(const Home& home) {
  if (const auto daemon = recorded_daemon(home); daemon && listens_elsewhere(*daemon)) {
    return fail(ErrorKind::already_exists,
                "{}; run the command in that namespace, or `kiv node stop` it from here",
                elsewhere_text(*daemon));
  }
  return check_none_started_through(home);
}

// Its wind-down on SIGTERM is the one that a stop request starts.
Result<> stop_by_signal(const Home& home, const os::LockHolder& daemon) {
  os::report("DAEMON_OUT_OF_REACH: {} — stopping it by signal",
             listens_elsewhere(daemon)
                 ? elsewhere_text(daemon)
                 : fmt::format("the daemon of this home (pid {}) does not answer on the socket "
                               "of this spelling of the home's path",
                               daemon.pid()));
  KIV_TRY(daemon.signal(SIGTERM));
  if (!home::daemon_lock(home, wind_down_patience)) {
    return fail(ErrorKind::timed_out,
                "the daemon (pid {}) was signalled to stop but still holds the home", daemon.pid());
  }
  return {};
}

Error still_running(const Home& home, const std::optional<os::LockHolder>& daemon) {
  const std::string which =
      daemon ? fmt::format("the daemon (pid {})", daemon->pid()) : std::string("the daemon");
  const std::string holds =
      daemon ? std::string("it still runs")
             : fmt::format("a process still holds {}", home::daemon_lock_path(home).string());
  return Error{ErrorKind::timed_out,
               fmt::format("{} was asked to stop and no longer answers, but {} after {}s", which,
                           holds, wind_down_patience.count())};
}

// After check_startable.
Result<StartOutcome> launch_and_await(const Home& home) {
  const Launched launched = KIV_TRY(launch());
  const os::Deadline deadline = start_window;
  const os::Deadline slow_deadline = slow_start_patience;
  for (auto pause = first_probe_pause;; pause = std::min(2 * pause, longest_probe_pause)) {
    os::sleep_for(pause);
    if (is_running(home)) return launched.how;
    if (!deadline.passed()) continue;
    if (!launched.still_starting()) break;
    if (slow_deadline.passed()) {
      return fail(ErrorKind::timed_out,
                  "the daemon that was started (pid {}) did not answer in {}s",
                  launched.daemon->pid(), slow_start_patience.count());
    }
  }
  // A daemon of an older release named its sockets after the home's path as it is spelled, so one
  // started through another spelling of it holds the home and answers elsewhere: ours gives way.
  if (!home::daemon_lock(home, os::Duration::zero())) {
    return fail(ErrorKind::timed_out,
                "daemon did not come up within the start window — a daemon already holds {} but "
                "does not answer for this path of it; if it was started with KIV_HOME spelled "
                "another way (through a symbolic link, or relative), use that spelling or stop it",
                home::daemon_lock_path(home).string());
  }
  return fail(ErrorKind::timed_out, "daemon did not come up within the start window");
}

std::optional<EnsureOutcome> reason_not_to_start(const Home& home) {
  if (is_running(home)) return EnsureOutcome::already_running;
  if (!home::stop_inhibited(home)) return std::nullopt;
  os::report("DAEMON_START_DECLINED: daemon stopped by operator — kiv node start to resume");
  return EnsureOutcome::declined;
}

// Also when it is wedged, which must not pass for stopped.
bool has_daemon(const Home& home) {
  const auto answered = ping(seed_socket_name(home));
  return answered || answered.error().kind == ErrorKind::timed_out;
}

// A daemon that gave up root as it started keeps its descriptors and namespaces from its own
// account: whether it still holds the home is told by the lock tried without waiting. A shared one,
// let go at once, which a daemon that claims the home meanwhile waits out.
bool hidden_daemon_holds(const Home& home) {
  const auto recorded = read_daemon_pid(home);
  if (!recorded || !os::LockHolder::hides_descriptors(*recorded)) return false;
  auto file = os::open_file(home::daemon_lock_path(home));
  if (!file) return false;
  const auto tried =
      os::FileLock::acquire(*std::move(file), {.shared = true, .deadline = os::Duration::zero()});
  return !tried && tried.error().kind == ErrorKind::timed_out;
}

// Whether `lock`, a daemon.lock as the kernel names it, is held by a daemon that was started
// through `through` and holds another folder than `here`, the one that the path leads to now.
bool started_through(const Path& lock, const Path& through, const Result<Path>& here) {
  const Home there(lock.parent_path());
  if (here && there.root() == *here) return false;
  const auto written = os::read_file(daemon_through_path(there), 4096);
  return written && Path(*written) == through;
}

// The process that listens on the name that a daemon started through the home's path holds, as
// the kernel tells its peers, if it is that daemon: its descriptors tell. The daemon accepts what
// comes on it and closes it, so that nothing is left in its backlog.
std::optional<os::LockHolder::Held> through_name_holder(const Home& home, const std::string& name,
                                                        const Result<Path>& here) {
  const auto connected = os::Socket::connect_abstract(name, through_connect_patience);
  if (!connected) return std::nullopt;
  const auto peer = connected->peer_credentials();
  if (!peer) return std::nullopt;
  const std::string lock_name = home::daemon_lock_path(home).filename().native();
  for (os::LockHolder::Held& held : os::LockHolder::find_in(peer->pid, lock_name)) {
    if (started_through(held.file, home.root(), here)) return std::move(held);
  }
  return std::nullopt;
}

// Where the name is held by another process, one that keeps its descriptors from us, one of
// another account or one that only tried it: among the holders of locks.
std::optional<os::LockHolder::Held> lock_table_holder(const Home& home, const Result<Path>& here) {
  // The kernel hands out its lock table a page at a time, each read starting at a line's number:
  // a lock let go meanwhile moves every later line back by one, and one line may be passed over.
  // Where none is found, it is looked through again, as other processes' locks come and go.
  const std::string lock_name = home::daemon_lock_path(home).filename().native();
  for (int look = 0; look < 3; ++look) {
    for (os::LockHolder::Held& held : os::LockHolder::find_all(lock_name)) {
      if (started_through(held.file, home.root(), here)) return std::move(held);
    }
  }
  return std::nullopt;
}

// What a look found, for the rest of the process's run while that daemon runs: a command asks as
// it finds its home, and again before it starts a daemon.
struct FoundThrough {
  Path through;
  os::LockHolder daemon;
  Path there;
};
std::mutex found_through_mutex;
std::optional<FoundThrough> found_through;

}  // namespace

bool is_running(const Home& home) { return ping(seed_socket_name(home)).has_value(); }

std::optional<os::LockHolder> recorded_daemon(const Home& home) {
  const auto recorded = read_daemon_pid(home);
  return recorded ? os::LockHolder::find(*recorded, home::daemon_lock_path(home)) : std::nullopt;
}

bool listens_elsewhere(const os::LockHolder& daemon) {
  return daemon.shares_our_network() == false;
}

bool holds_home_here(const Home& home) {
  if (const auto daemon = recorded_daemon(home)) return daemon->shares_our_network() == true;
  return hidden_daemon_holds(home);
}

std::optional<os::LockHolder> unreached_daemon(const Home& home) {
  auto daemon = recorded_daemon(home);
  if (!daemon || (!listens_elsewhere(*daemon) && has_daemon(home))) return std::nullopt;
  return daemon;
}

std::optional<Path> daemon_started_through(const Home& home) {
  const auto links = os::links_on_the_way(home.root());
  if (!links || links->empty()) return std::nullopt;
  // Where the daemon holds this very folder, the path reaches it. Asked first, of its own
  // descriptors: every command through a link asks, and looking through all the holders of locks
  // reads the machine's lock table, which holds up every process's file locks meanwhile. A daemon
  // that has not yet recorded its pid is among those holders, and is passed over there.
  if (recorded_daemon(home) || hidden_daemon_holds(home)) return std::nullopt;
  // Nor is anything more asked where no daemon was started through this path: one that was holds
  // its name, which a bind tried here would find taken. Held by none, it is let go at once.
  const std::string name = through_socket_name(home.root());
  if (os::Listener::bind_abstract(name)) return std::nullopt;
  const std::scoped_lock lock(found_through_mutex);
  if (found_through && found_through->through == home.root() &&
      !found_through->daemon.has_ended()) {
    return found_through->there;
  }
  const auto here = os::canonical(home.root());
  auto held = through_name_holder(home, name, here);
  if (!held) held = lock_table_holder(home, here);
  if (!held) return std::nullopt;
  Path there = Home(held->file.parent_path()).root();
  found_through = FoundThrough{home.root(), std::move(held->holder), there};
  return there;
}

Result<> check_none_started_through(const Home& home) {
  const auto there = daemon_started_through(home);
  if (!there) return {};
  return fail(ErrorKind::already_exists,
              "the daemon started through {0} runs in {1}, where {0} led then, so no second "
              "daemon is started here; set KIV_HOME={1} to reach it, or stop it with "
              "`KIV_HOME={1} kiv node stop` first",
              home.root().native(), there->native());
}

void report_daemon_started_through(const Home& home) {
  if (const auto there = daemon_started_through(home)) {
    os::report(
        "DAEMON_ELSEWHERE: the daemon started through {0} uses {1}, and {0} leads elsewhere now; "
        "set KIV_HOME={1} to reach it",
        home.root().native(), there->native());
  }
}

Result<EnsureOutcome> ensure_running_outcome(const Home& home) {
  if (const auto reason = reason_not_to_start(home)) return *reason;
  const auto turn = take_turn(home);
  if (const auto reason = reason_not_to_start(home)) return *reason;
  KIV_TRY(check_startable(home));
  os::report("DAEMON_AUTOSTART: no daemon and no standing operator stop — starting one");
  KIV_TRY(launch_and_await(home));
  return EnsureOutcome::started;
}

Result<> ensure_running(const Home& home) {
  KIV_TRY(ensure_running_outcome(home));
  return {};
}

Result<> require_running(const Home& home) {
  if (KIV_TRY(ensure_running_outcome(home)) == EnsureOutcome::declined) {
    return fail("the daemon was stopped by the operator, so nothing was done");
  }
  return {};
}

Result<StartOutcome> start_daemon(const Home& home) {
  if (const auto cleared = home::clear_stop_inhibit(home); !cleared) {
    os::report("DAEMON_INHIBIT_CLEAR_WARN: {}", cleared.error());
  }
  if (is_running(home)) return StartOutcome::already_running;
  const auto turn = take_turn(home);
  if (is_running(home)) return StartOutcome::already_running;
  KIV_TRY(check_startable(home));
  return launch_and_await(home);
}

Result<StopOutcome> stop_daemon(const Home& home) {
  // A daemon that is just being started comes up first, and the next start waits for us.
  const auto turn = home::spawn_lock(home, spawn_lock_patience);
  const bool found = has_daemon(home);
  if (active_service_conflict()) {
    KIV_TRY(SystemdUserService::stop());
    return StopOutcome::via_service;
  }
  if (!found) {
    if (const auto unreached = recorded_daemon(home)) {
      KIV_TRY(stop_by_signal(home, *unreached));
      return StopOutcome::stopped;
    }
    if (!home::daemon_lock(home, os::Duration::zero())) {
      return fail(ErrorKind::already_exists,
                  "a process holds {} but no daemon answers, and daemon.pid does not name it, so "
                  "nothing was stopped",
                  home::daemon_lock_path(home).string());
    }
    return StopOutcome::not_running;
  }
  const auto daemon = recorded_daemon(home);
  KIV_TRY(request_stop(seed_socket_name(home)));
  // Its lock is free once its process has ended: one that no longer answers may still wind down.
  if (!home::daemon_lock(home, wind_down_patience)) return fail(still_running(home, daemon));
  return StopOutcome::stopped;
}

Result<BrokerClient> connect_retry(std::string_view broker_socket,
                                   std::optional<os::Duration> call_bound) {
  for (int attempt = 1;; ++attempt) {
    auto broker = call_bound ? BrokerClient::connect_bounded(broker_socket, *call_bound)
                             : BrokerClient::connect(broker_socket);
    if (broker || attempt == connect_attempts) return broker;
    os::sleep_for(connect_pause);
  }
}

Result<bool> refresh_brain(std::string_view broker_socket) {
  auto broker = connect_retry(broker_socket);
  if (!broker) return fail(with_context("broker connect", broker.error()));
  auto honored = broker->request_brain_restart();
  if (!honored) return fail(with_context("brain-restart trigger", honored.error()));
  return honored;
}

std::optional<std::string_view> active_service_conflict() {
  if (!SystemdUserService::detected() || !SystemdUserService::is_active()) return std::nullopt;
  return SystemdUserService::label;
}

}  // namespace kiv::ipc
