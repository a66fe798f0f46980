// The screen, written out again as terminal output.
#include <iterator>

#include <fmt/format.h>

#include "link/terminal/grid_state.h"

namespace kiv::terminal {
namespace {

void append_move(std::string& out, Point to) {
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", to.row + 1, to.col + 1);
}

// For a terminal that is clear and has the default pen.
void append_cells(std::string& out, const CellGrid& grid) {
  Pen pen;
  for (int row = 0; row < grid.rows(); ++row) {
    const std::span<const Cell> cells = grid.content(row);
    if (!cells.empty()) append_move(out, {row, 0});
    for (const Cell& cell : cells) {
      if (cell.kind == Cell::Kind::continuation) continue;
      if (cell.pen != pen) {
        pen = cell.pen;
        out += pen.encode();
      }
      grid.append_text(out, cell);
    }
  }
}

}  // namespace

std::string GridState::render_repaint() const {
  std::string out = alternate_ ? "\x1b[?1049h" : "\x1b[?1049l";
  if (title_) out += fmt::format("\x1b]2;{}\a", *title_);
  out += input_modes_.encode();
  out += "\x1b[0m\x1b[2J\x1b[H";
  append_cells(out, grid());
  out += pen_.encode();
  // Setting the region moves the cursor, so that comes last.
  out += scroll_region_.size() == rows()
             ? "\x1b[r"
             : fmt::format("\x1b[{};{}r", scroll_region_.begin + 1, scroll_region_.end);
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  append_move(out, cursor_);
  return out;
}

}  // namespace kiv::terminal
