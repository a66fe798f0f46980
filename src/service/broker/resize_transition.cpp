#include "service/broker/resize_transition.h"

namespace kiv::broker {

void ResizeTransition::hold(std::string_view bytes) {
  if (held_before.size() + held_after.size() + bytes.size() > hold_limit) {
    dropped_bytes += bytes.size();
  } else {
    (settled ? held_after : held_before) += bytes;
  }
}

std::string ResizeTransition::replay_held(terminal::ScreenGrid& grid, bool resized) const {
  std::string replayed = grid.advance_captured(held_before);
  if (resized) grid.resize(requested.rows, requested.cols);
  return replayed + grid.advance_captured(held_after);
}

}  // namespace kiv::broker
