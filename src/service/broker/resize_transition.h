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
  std::string captured;  // Of what was drawn early: what a repaint would not convey.
  std::uint64_t overflowed_bytes = 0;

  // Past the limit, what is held is drawn into the grid at once, at the size that it has, and so
  // is the chunk: the grid loses nothing, since the repaint that ends the resize is all that its
  // clients are sent of this output.
  void hold(std::string_view bytes, terminal::ScreenGrid& grid);

  // Draws what was held into the grid, each part at the size it was meant for, and gives what of it
  // a repaint would not convey. Without `resized` the terminal has kept its size.
  std::string replay_held(terminal::ScreenGrid& grid, bool resized) const;
};

}  // namespace kiv::broker
