#include "service/harness/turn_state.h"

#include <tuple>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "core/home/markers.h"
#include "core/home/perch.h"

namespace kiv::harness {
namespace {

// A report is timed before its marker changes, so that one who wakes to the change finds its time
// already there: a stamp that disagrees with the marker is ignored until the marker agrees. A
// report that repeats the state it is in keeps the time of the change, where it has one. True where
// it stamped: once the marker agrees, the change is for the node to observe. The time of a turn to
// busy is kept apart too, for one who looks only after the idle report that follows it.
bool stamp_transition(const home::Perch& perch, bool idle, bool repeat) {
  if (repeat && home::read_activity_at(perch).since_ms) return false;
  const std::uint64_t now_ms = os::now_ms();
  if (!idle) home::stamp_last_busy_at(perch, now_ms);
  home::stamp_activity_at(perch, idle, now_ms);
  return true;
}

}  // namespace

Result<> mark_idle(const Home& home, const PerchName& id, std::optional<home::ReportMade> made) {
  const home::Perch perch(home, id);
  const bool was_idle = home::is_idle_at(perch);
  const bool stamped = stamp_transition(perch, /*idle=*/true, /*repeat=*/was_idle);
  if (!made) {
    const os::SinceBoot now = os::since_boot();
    made = home::ReportMade{.ticks = now.ticks, .began_ns = now.ns};
  }
  KIV_TRY(home::mark_idle_at(perch, *made));
  if (stamped) home::request_flip_observation(home);
  return {};
}

void mark_busy(const Home& home, const PerchName& id) {
  const home::Perch perch(home, id);
  const bool was_idle = home::is_idle_at(perch);
  const bool stamped = stamp_transition(perch, /*idle=*/false, /*repeat=*/!was_idle);
  std::ignore = os::remove_file(perch.idle_file());
  if (stamped) home::request_flip_observation(home);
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
