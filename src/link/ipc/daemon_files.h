// Files in the state home by which a daemon shows itself to other processes and to its successor.
#pragma once

#include <cstdint>
#include <optional>

#include "core/home/home.h"

namespace kiv::ipc {

Path daemon_pid_path(const Home& home);
Path effect_journal_path(const Home& home);
Path pump_heartbeat_path(const Home& home);

// When the peer pump last ran, in Unix milliseconds; none unless the file holds just that.
std::optional<std::uint64_t> read_pump_heartbeat(const Home& home);

}  // namespace kiv::ipc
