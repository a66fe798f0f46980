// The output that is held back while a terminal changes its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/terminal/screen_grid.h"

namespace kiv::broker {

struct ResizeTransition {
  static constexpr std::size_t hold_limit = 1 << 20;

  terminal::Size requested;
  std::uint64_t first_held = 0;  // The number of the first chunk that the grid has not seen.
  bool settled = false;          // From here on the program may know the new size.
  std::string held_before;
  std::string held_after;
  std::uint64_t dropped_bytes = 0;

  // A chunk that does not fit under the limit is dropped whole.
  void hold(std::string_view bytes);

  // Draws what was held into the grid, each part at the size it was meant for, and gives what of it
  // a repaint would not convey. Without `resized` the terminal has kept its size.
  std::string replay_held(terminal::ScreenGrid& grid, bool resized) const;
};

}  // namespace kiv::broker
