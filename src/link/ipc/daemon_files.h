// Files in the state home by which a daemon shows itself to other processes and to its successor.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/os/clock.h"
#include "base/os/this_process.h"
#include "core/home/home.h"

namespace kiv::ipc {

Path daemon_pid_path(const Home& home);
// The path that the daemon's home was given as, where that led through links to the folder that
// it holds to: a command given that path once the links lead elsewhere can still find it.
Path daemon_through_path(const Home& home);
Path effect_journal_path(const Home& home);
Path pump_heartbeat_path(const Home& home);

// What daemon.pid holds, which may be left from a daemon long gone.
std::optional<os::Pid> read_daemon_pid(const Home& home);

// When the peer pump last ran, in Unix milliseconds; none unless the file holds just that.
std::optional<std::uint64_t> read_pump_heartbeat(const Home& home);
// Whether a heartbeat is more than three of the pump's periods old.
constexpr bool is_pump_stalled(std::uint64_t age_ms, std::uint64_t period_ms) {
  return period_ms <= UINT64_MAX / 3 && age_ms > 3 * period_ms;
}
// How often the pump writes its heartbeat: every five seconds, or every period where that is
// shorter, so that a live pump never reads as stalled.
constexpr os::Duration pump_heartbeat_period(os::Duration pump_period) {
  return std::min<os::Duration>(std::chrono::seconds(5), pump_period);
}

}  // namespace kiv::ipc
