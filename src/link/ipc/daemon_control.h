// Finding, starting and stopping a home's daemon. Starts take turns, so that however many commands
// race they make one daemon. What happens on the way is said on standard error.
#pragma once

#include <optional>
#include <string_view>

#include "base/os/clock.h"
#include "base/os/lock_holder.h"
#include "core/home/home.h"

namespace kiv::ipc {

class BrokerClient;

// Whether a daemon answers. One that is wedged holds the call up for two seconds, and does not.
bool is_running(const Home& home);

// The process that daemon.pid names, if it holds the home's daemon lock: it is then the home's
// daemon, though it may answer on no socket that this process reaches: abstract socket names are
// apart in each network namespace, and an older release made them from the home's path as spelled.
std::optional<os::LockHolder> recorded_daemon(const Home& home);
// Whether it listens in another network namespace than this process.
bool listens_elsewhere(const os::LockHolder& daemon);
// Whether the daemon that daemon.pid names holds the home and listens where this process does,
// found without a word to it (a wedged one passes too) and from its own descriptors, not from the
// machine's lock table: every harness call asks. Of one that keeps its descriptors from us, having
// given up root as it started, its lock tried without waiting tells, and where it listens cannot be
// told. It records its pid once it is all up.
bool holds_home_here(const Home& home);
// The recorded daemon when it takes no call on a socket that this process reaches, as a wedged one
// still does: a stop reaches it only by signal.
std::optional<os::LockHolder> unreached_daemon(const Home& home);

// Where the home's path passes through links that lead elsewhere now than when a daemon of this
// account was started through it: the folder that the daemon holds to, if it still runs. What
// this process reaches through the path is another home, with no daemon of its own. No daemon is
// started for such a home, by a command or by `kiv node start`. Where no daemon holds the folder
// that the path leads to now, and a process holds the name that a daemon started through the path
// takes, that process's descriptors tell; the machine's lock table is read only where they do not,
// as of another account's process, or of a daemon that keeps its descriptors from us. What is
// found is kept for the process while that daemon runs.
std::optional<Path> daemon_started_through(const Home& home);
// Says so on standard error, if it is so. Every command does, as it finds its home.
void report_daemon_started_through(const Home& home);
// Fails where it is so: a second daemon here would serve the owner's endpoints from another
// folder, apart from theirs. Every start asks, the daemon's own inline run too.
Result<> check_none_started_through(const Home& home);

enum class EnsureOutcome { already_running, started, declined };

// For a command that needs the daemon: starts it, unless an operator's stop stands.
Result<EnsureOutcome> ensure_running_outcome(const Home& home);
// The same, and `declined` is a success too.
Result<> ensure_running(const Home& home);
// For a command that can do nothing without an answering daemon: `declined` is a failure too, its
// text saying that the operator's stop stands (after the line that says how to lift it).
Result<> require_running(const Home& home);

enum class StartOutcome { already_running, via_service, spawned };

// The operator's start, which lifts a standing stop.
Result<StartOutcome> start_daemon(const Home& home);

enum class StopOutcome { not_running, via_service, stopped };

// It is for the caller to make the stop stand, with home::set_stop_inhibit beforehand.
Result<StopOutcome> stop_daemon(const Home& home);

// BrokerClient::connect, tried for some three seconds: for a broker that may be just coming up.
// With a call bound it is BrokerClient::connect_bounded.
Result<BrokerClient> connect_retry(std::string_view broker_socket,
                                   std::optional<os::Duration> call_bound = std::nullopt);

// Asks for the brain to be restarted in place. False when the daemon has no supervisor to do it.
Result<bool> refresh_brain(std::string_view broker_socket);

// The name of the service manager, if it is running a daemon for this home.
std::optional<std::string_view> active_service_conflict();

}  // namespace kiv::ipc
