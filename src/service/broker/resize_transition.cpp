#include "service/broker/resize_transition.h"

namespace kiv::broker {

void ResizeTransition::hold(std::string_view bytes, terminal::ScreenGrid& grid) {
  if (held_before.size() + held_after.size() + bytes.size() <= hold_limit) {
    (settled ? held_after : held_before) += bytes;
    return;
  }
  overflowed_bytes += bytes.size();
  // Bells and shifts, which only a flood of them could make long.
  if (captured.size() < hold_limit) {
    captured += grid.advance_captured(held_before);
    captured += grid.advance_captured(held_after);
    captured += grid.advance_captured(bytes);
  } else {
    grid.advance(held_before);
    grid.advance(held_after);
    grid.advance(bytes);
  }
  held_before.clear();
  held_after.clear();
}

std::string ResizeTransition::replay_held(terminal::ScreenGrid& grid, bool resized) const {
  std::string replayed = captured + grid.advance_captured(held_before);
  if (resized) grid.resize(requested.rows, requested.cols);
  return replayed + grid.advance_captured(held_after);
}

}  // namespace kiv::broker
