#include "service/live/echo_gate.h"

#include <tuple>

#include "base/os/birth_time.h"
#include "base/os/file.h"
#include "core/home/perch.h"

namespace kiv::live {

bool take_edge_echo_gate(const home::Perch& perch) {
  const Path marker = perch.edge_echo_file();
  if (!os::exists(marker)) return false;
  std::ignore = os::remove_file(marker);
  return true;
}

TurnEchoGate take_turn_echo_gate(const home::Perch& perch, const os::Clock& clock) {
  using enum TurnEchoGate::Verdict;
  using enum TurnEchoGate::Basis;
  const Path marker = perch.turn_echo_file();
  const auto info = os::file_info(marker);
  if (!info) return {not_armed};
  const auto born_ms = os::birth_time_ms(marker);
  const std::uint64_t since_ms = born_ms.value_or(info->modified_ms());
  // Read last, or a marker made just now would seem to come from the future.
  const std::uint64_t now_ms = clock.now_ms();

  const auto basis = since_ms > now_ms ? unreadable : born_ms ? birth : modified;
  if (basis != unreadable && now_ms - since_ms < turn_echo_window_ms) {
    return {wait, basis, turn_echo_window_ms - (now_ms - since_ms)};
  }
  std::ignore = os::remove_file(marker);
  return {fire, basis};
}

}  // namespace kiv::live
