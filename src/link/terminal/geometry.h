// The size of a terminal, and where its cursor is.
#pragma once

#include <cstdint>

namespace kiv::terminal {

// Sizes come from clients and peers, and a screen takes memory by its area.
inline constexpr std::uint16_t longest_side = 2000;

struct Size {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;

  bool operator==(const Size&) const = default;
};

// Counted from 1, as a terminal reports it.
struct CursorPosition {
  std::uint16_t row = 1;
  std::uint16_t col = 1;

  bool operator==(const CursorPosition&) const = default;
};

}  // namespace kiv::terminal
