// What a terminal knows of its screen, and what text, controls and sequences do to that.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/terminal/cell_grid.h"
#include "link/terminal/escape_parser.h"
#include "link/terminal/geometry.h"
#include "link/terminal/input_modes.h"
#include "link/terminal/pen.h"

namespace kiv::terminal {

// The inside of a ScreenGrid. Control sequences are in grid_csi.cpp, the repaint in repaint.cpp.
class GridState final : public EscapeHandler {
 public:
  GridState(int rows, int cols);

  void resize(int rows, int cols);
  CursorPosition cursor() const;
  std::string render_repaint() const;

  // In between, what is not modelled is collected instead of dropped.
  void begin_capture() { capture_.emplace(); }
  std::string end_capture();

  void on_ascii(std::string_view text) override;
  void on_character(char32_t character) override;
  void on_control(char byte) override;
  void on_esc(const EscSequence& sequence) override;
  void on_csi(const CsiSequence& sequence) override;
  void on_osc(const OscString& string) override;

 private:
  CellGrid& grid() { return alternate_ ? *alternate_ : primary_; }
  const CellGrid& grid() const { return alternate_ ? *alternate_ : primary_; }
  int rows() const { return primary_.rows(); }
  int cols() const { return primary_.cols(); }

  // Stops at the edges, and cancels a pending wrap.
  void move_to(int row, int col);
  void step_over(int width);
  void line_feed();
  void reverse_line_feed();
  void new_line();
  void combine(char32_t mark);
  void reset();

  // These are false for a sequence that is not theirs.
  bool move_cursor(const CsiSequence& sequence);
  bool edit(const CsiSequence& sequence);
  bool change_setting(const CsiSequence& sequence);
  bool set_mode(int mode, bool on);

  void erase_in_line(int mode);
  void erase_in_display(int mode);
  void set_scroll_region(int first, int last);
  void switch_alt(bool enter, bool save_cursor);

  void pass_through(const auto& sequence) {
    if (capture_) sequence.encode(*capture_);
  }

  CellGrid primary_;
  std::optional<CellGrid> alternate_;  // Only while it is shown: it is always entered blank.
  Range scroll_region_;
  Point cursor_;
  std::optional<Point> saved_cursor_;
  bool pending_wrap_ = false;  // The last column is written; the next character wraps first.
  bool cursor_visible_ = true;
  Pen pen_;
  InputModes input_modes_;
  std::optional<std::string> title_;
  std::optional<std::string> capture_;
};

}  // namespace kiv::terminal
