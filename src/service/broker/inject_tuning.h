// The limits under which messages are typed into sessions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/os/clock.h"

namespace kiv::broker {

struct InjectTuning {
  // Each member has a variable. One that is not a number of its type leaves the default.
  static InjectTuning from_env();

  // The longest wait for a sign of life from the terminal.
  os::Duration settle = std::chrono::milliseconds(400);
  // From telling the translation program of a message to its commit.
  os::Duration commit_deadline = std::chrono::seconds(5);
  os::Duration echo_window = std::chrono::milliseconds(1200);
  std::size_t text_chunk = 256;          // Never 0.
  std::uint32_t miss_strike_budget = 3;  // Missed commits in a row that make a fault. Never 0.
  std::uint32_t respawn_budget = 3;      // Restarts after a fault, with no delivery between them.
  bool verify_echo = false;
  bool force_echo_miss = false;
};

}  // namespace kiv::broker
