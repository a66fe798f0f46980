// A model of what a program's terminal shows, from which a late joiner is repainted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/terminal/escape_parser.h"
#include "link/terminal/geometry.h"
#include "link/terminal/grid_state.h"

namespace kiv::terminal {

// It keeps text, colours, the cursor and the one saved on each screen, the scroll region, tab
// stops, both screens, the title and the modes that change where text goes, and no history. Nothing
// here fails, whatever the output. It has no lock of its own.
class ScreenGrid {
 public:
  // Here and in resize(), each side is brought within 1 and `longest_side`.
  ScreenGrid(std::uint16_t rows, std::uint16_t cols) : state_(rows, cols) {}

  // Output may be cut anywhere, even inside a character or a sequence.
  void advance(std::string_view output) { parser_.advance(output, state_); }

  // The same, giving back in order the controls and sequences that the model does not keep, such as
  // a bell or a mouse mode. A terminal that gets a repaint in place of this output needs them too.
  std::string advance_captured(std::string_view output) {
    state_.begin_capture();
    advance(output);
    return state_.end_capture();
  }

  // Keeps the top left corner, reflows nothing, and resets the scroll region.
  void resize(std::uint16_t rows, std::uint16_t cols) { state_.resize(rows, cols); }

  // Already counted from 1: a CursorSource returns it as it is.
  CursorPosition cursor() const { return state_.cursor(); }
  // Whether the row of `at` shows nothing from its column to its end: text in any colour is text,
  // a blank with a background is none.
  bool blank_from(CursorPosition at) const { return state_.blank_from(at); }

  // The bytes that make a terminal of this size show the screen, and leave it where output that
  // follows does to it what it does here: the primary screen lies behind the alternate one, and the
  // saved cursor of each screen, a pending wrap, tab stops and modes are as they stand.
  std::string render_repaint() const { return state_.render_repaint(); }

  // To be sent last, to a terminal that gets a repaint and then the output that follows: the output
  // so far may have stopped inside a character or a sequence, whose rest would show as text.
  std::string_view unfinished() const { return parser_.unfinished(); }

 private:
  EscapeParser parser_;
  GridState state_;
};

}  // namespace kiv::terminal
