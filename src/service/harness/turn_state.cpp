#include "service/harness/turn_state.h"

#include <tuple>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "core/home/markers.h"
#include "core/home/perch.h"

namespace kiv::harness {
namespace {

void stamp_transition(const Home& home, const home::Perch& perch, bool idle, bool repeat) {
  if (repeat && home::read_activity_at(perch).since_ms) return;
  home::stamp_activity_at(perch, idle, os::now_ms());
  home::request_flip_observation(home);
}

}  // namespace

Result<> mark_idle(const Home& home, const PerchName& id) {
  const home::Perch perch(home, id);
  const bool was_idle = home::is_idle_at(perch);
  KIV_TRY(os::write_file(perch.idle_file(), ""));
  stamp_transition(home, perch, /*idle=*/true, /*repeat=*/was_idle);
  return {};
}

void mark_busy(const Home& home, const PerchName& id) {
  const home::Perch perch(home, id);
  const bool was_idle = home::is_idle_at(perch);
  std::ignore = os::remove_file(perch.idle_file());
  stamp_transition(home, perch, /*idle=*/false, /*repeat=*/!was_idle);
}

void arm_turn_echo(const Home& home, const PerchName& id) {
  std::ignore = os::write_file(home::Perch(home, id).turn_echo_file(), "");
}

Result<> arm_edge_echo(const Home& home, const PerchName& id) {
  return os::write_file(home::Perch(home, id).edge_echo_file(), "");
}

void clear_echo_gate(const Home& home, const PerchName& id) {
  const home::Perch perch(home, id);
  std::ignore = os::remove_file(perch.edge_echo_file());
  std::ignore = os::remove_file(perch.turn_echo_file());
}

}  // namespace kiv::harness
