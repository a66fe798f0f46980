// When a psyche is due to look at its agent's work. Other processes leave a marker in the perch,
// and the gate that opens for it removes it.
#pragma once

#include <cstdint>

#include "base/os/clock.h"
#include "base/os/path.h"
#include "core/home/perch.h"

namespace kiv::live {

// Opens at once, after a rest edge or a session boundary.
bool take_edge_echo_gate(const home::Perch& perch);

inline constexpr std::uint64_t turn_echo_window_ms = 900'000;

struct TurnEchoGate {
  enum class Verdict { not_armed, wait, fire };
  // What told the marker's age.
  enum class Basis { birth, modified, unreadable };

  Verdict verdict = Verdict::not_armed;
  Basis basis = Basis::birth;
  std::uint64_t remaining_ms = 0;  // Of a wait.
};

// Opens a window after the oldest turn that has not been echoed, so that turns are echoed together.
TurnEchoGate take_turn_echo_gate(const home::Perch& perch, const os::Clock& clock);

}  // namespace kiv::live
