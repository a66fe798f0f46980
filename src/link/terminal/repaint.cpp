// The screen, written out again as terminal output.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "link/terminal/grid_state.h"

namespace kiv::terminal {
namespace {

void append_move(std::string& out, Point to) {
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", to.row + 1, to.col + 1);
}

// `held` is the pen that the terminal writes with. SGR sets all of it but the protection, which
// has a sequence of its own.
void change_pen(std::string& out, Pen& held, const Pen& wanted) {
  if (wanted == held) return;
  if (wanted.is_protected() != held.is_protected()) {
    out += wanted.is_protected() ? "\x1b[1\"q" : "\x1b[0\"q";
  }
  if (!wanted.looks_like(held)) out += wanted.encode();
  held = wanted;
}

// For a terminal that is clear.
void append_cells(std::string& out, const CellGrid& grid, Pen& held) {
  for (int row = 0; row < grid.rows(); ++row) {
    const std::span<const Cell> cells = grid.content(row);
    if (!cells.empty()) append_move(out, {row, 0});
    for (const Cell& cell : cells) {
      if (cell.kind == Cell::Kind::continuation) continue;
      change_pen(out, held, cell.pen);
      grid.append_text(out, cell);
    }
  }
}

}  // namespace

// The primary screen is painted first even when the alternate one shows, so that a program that
// leaves the alternate screen finds its lines beneath. Each screen's saved cursor is saved on that
// screen, the shown one's last: entering the alternate screen saves the primary's, or else ESC 7
// does. A terminal with one place for both then has the one that ESC 8 would go to next.
std::string GridState::render_repaint() const {
  std::string out = "\x1b[?1049l";
  if (title_) out += fmt::format("\x1b]2;{}\a", *title_);
  out += input_modes_.encode();
  out += "\x1b[0m\x1b[2J\x1b[H";
  Pen held;
  // The alternate screen, which is entered blank, is visited while the primary one is still clear,
  // so that a terminal that draws in between shows nothing of the visit.
  if (saved_on_alternate_ && !alternate_) {
    out += "\x1b[?1047h";
    append_saved_cursor(out, held, *saved_on_alternate_, CellGrid(rows(), cols()), "\0337");
    out += "\x1b[?1047l";
  }
  append_cells(out, primary_, held);
  if (saved_on_primary_) {
    append_saved_cursor(out, held, *saved_on_primary_, primary_,
                        alternate_ ? "\x1b[?1049h" : "\0337");
  } else if (alternate_) {
    out += "\x1b[?1047h";
  }
  if (alternate_ && saved_on_alternate_) {
    append_saved_cursor(out, held, *saved_on_alternate_, CellGrid(rows(), cols()), "\0337");
  }
  if (alternate_) {
    change_pen(out, held, Pen{});
    out += "\x1b[2J";
    append_cells(out, *alternate_, held);
  }
  append_tab_stops(out);
  if (held.is_protected() != pen_.is_protected()) change_pen(out, held, pen_);
  out += pen_.encode();
  held = pen_;
  // Setting the region and origin mode moves the cursor, so those come last.
  out += scroll_region_.size() == rows()
             ? "\x1b[r"
             : fmt::format("\x1b[{};{}r", scroll_region_.begin + 1, scroll_region_.end);
  if (origin_mode_) out += "\x1b[?6h";
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  append_cursor(out, held);
  if (insert_mode_) out += "\x1b[4h";
  if (!autowrap_) out += "\x1b[?7l";
  if (reverse_screen_) out += "\x1b[?5h";
  sets_.encode(out);
  return out;
}

// For a terminal whose sets are a new terminal's.
void GridState::CharacterSets::encode(std::string& out) const {
  if (line_drawing[0]) out += "\x1b(0";
  if (line_drawing[1]) out += "\x1b)0";
  if (shifted) out += "\x0e";
}

// Places the cursor as it was saved, saves it with `save`, and leaves the modes and sets it was
// saved with. A pending wrap is left behind a character of `cells`, the screen that it is saved on
// as the terminal shows it then: the alternate one is still blank.
void GridState::append_saved_cursor(std::string& out, Pen& held, const SavedCursor& saved,
                                    const CellGrid& cells, std::string_view save) const {
  // It may lie outside the screen since a resize, until it is restored.
  const Point at = saved.at;
  // Saved with origin mode on, the cursor is saved in it; the region is still the whole screen
  // here, so the place reads the same either way.
  if (saved.origin_mode) out += "\x1b[?6h";
  append_place(out, held, cells, {std::min(at.row, rows() - 1), std::min(at.col, cols() - 1)}, 0,
               saved.pending_wrap);
  change_pen(out, held, saved.pen);
  saved.sets.encode(out);
  out += save;
  if (saved.origin_mode) out += "\x1b[?6l";
  // The cells are written as the characters they show, whatever set drew them.
  if (saved.sets != CharacterSets{}) out += "\x1b(B\x1b)B\x0f";
}

void GridState::append_tab_stops(std::string& out) const {
  if (has_default_tab_stops()) return;
  out += "\x1b[3g";
  for (std::size_t col = 0; col < tab_stops_.size(); ++col) {
    if (tab_stops_[col]) fmt::format_to(std::back_inserter(out), "\x1b[{}G\x1bH", col + 1);
  }
}

void GridState::append_cursor(std::string& out, Pen& held) const {
  append_place(out, held, grid(), cursor_, origin_mode_ ? scroll_region_.begin : 0, pending_wrap_);
  change_pen(out, held, pen_);
}

// A pending wrap is left as a terminal comes by it: by writing the last column again.
void GridState::append_place(std::string& out, Pen& held, const CellGrid& cells, Point at, int top,
                             bool pending_wrap) const {
  if (!pending_wrap) return append_move(out, {at.row - top, at.col});
  const std::span<const Cell> row = cells.content(at.row);
  int col = at.col;
  if (col < std::ssize(row) && row[col].kind == Cell::Kind::continuation && col > 0) --col;
  append_move(out, {at.row - top, col});
  const Cell blank;
  const Cell& cell = col < std::ssize(row) ? row[col] : blank;
  change_pen(out, held, cell.pen);
  cells.append_text(out, cell);
}

}  // namespace kiv::terminal
