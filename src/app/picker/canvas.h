// A window's worth of cells to draw in, and the bytes that bring them to a terminal.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/terminal/pen.h"

namespace kiv::picker {

using terminal::Pen;

struct Span {
  std::string text;
  Pen pen;
};
using Line = std::vector<Span>;

// A part of the window, counted from 0. Its parts never reach beyond it, however small it is.
struct Rect {
  int top = 0;
  int left = 0;
  int rows = 0;
  int cols = 0;

  // Each cuts that much off this one and gives it.
  Rect take_top(int count);
  Rect take_bottom(int count);
  Rect take_left(int count);
};

// Any text is safe to draw: control characters show as escapes, and what does not fit is cut off.
class Canvas {
 public:
  struct Cell {
    std::string text = " ";  // With its combining marks. Empty in a wide character's second cell.
    Pen pen;

    bool operator==(const Cell&) const = default;
  };

  Canvas() = default;
  Canvas(int rows, int cols);

  Rect area() const { return {.rows = static_cast<int>(rows_.size()), .cols = cols_}; }

  // Gives what lies within the border.
  Rect box(Rect area, std::string_view title);
  // Scrolled just far enough to show the selected line.
  void list(Rect area, std::span<const Line> lines, std::size_t selected = 0);
  // With long lines wrapped between words.
  void paragraph(Rect area, std::span<const Line> lines);

  // Makes a terminal that shows `shown` show this. Only rows that differ are written, and nothing
  // is cleared first, so nothing flickers.
  std::string repaint(const Canvas& shown) const;

 private:
  // Into the area's first row, which is then taken off it.
  void put(Rect& area, std::span<const Cell> cells);

  int cols_ = 0;
  std::vector<std::vector<Cell>> rows_;
};

}  // namespace kiv::picker
