#include "service/harness/turn_state.h"

#include <tuple>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "core/home/markers.h"
#include "core/home/perch.h"

namespace kiv::harness {
namespace {

void stamp_transition(const Home& home, const Path& perch, bool idle, bool repeat) {
  if (repeat && home::read_activity_at(perch).since_ms) return;
  home::stamp_activity_at(perch, idle, os::now_ms());
  home::request_flip_observation(home);
}

}  // namespace

Result<> mark_idle(const Home& home, const PerchName& id) {
  const Path perch = home.resolve_perch_path(id);
  const bool was_idle = home::is_idle_at(perch);
  KIV_TRY(os::write_file(home::idle_file_at(perch), ""));
  stamp_transition(home, perch, /*idle=*/true, /*repeat=*/was_idle);
  return {};
}

void mark_busy(const Home& home, const PerchName& id) {
  const Path perch = home.resolve_perch_path(id);
  const bool was_idle = home::is_idle_at(perch);
  std::ignore = os::remove_file(home::idle_file_at(perch));
  stamp_transition(home, perch, /*idle=*/false, /*repeat=*/!was_idle);
}

void arm_turn_echo(const Home& home, const PerchName& id) {
  std::ignore = os::write_file(home::turn_echo_file_at(home.resolve_perch_path(id)), "");
}

Result<> arm_edge_echo(const Home& home, const PerchName& id) {
  return os::write_file(home::edge_echo_file_at(home.resolve_perch_path(id)), "");
}

void clear_echo_gate(const Home& home, const PerchName& id) {
  const Path perch = home.resolve_perch_path(id);
  std::ignore = os::remove_file(home::edge_echo_file_at(perch));
  std::ignore = os::remove_file(home::turn_echo_file_at(perch));
}

}  // namespace kiv::harness
