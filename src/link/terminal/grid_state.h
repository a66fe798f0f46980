// What a terminal knows of its screen, and what text, controls and sequences do to that.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Whether the row of `at` shows nothing from its column to its end.
  bool blank_from(CursorPosition at) const;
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
  struct SavedCursor;

  CellGrid& grid() { return alternate_ ? *alternate_ : primary_; }
  const CellGrid& grid() const { return alternate_ ? *alternate_ : primary_; }
  int rows() const { return primary_.rows(); }
  int cols() const { return primary_.cols(); }

  // Stops at the edges, or those of the scroll region in origin mode, and cancels a pending wrap.
  void move_to(int row, int col);
  // In origin mode rows are counted from the top of the scroll region.
  void move_to_row(int row, int col);
  void home();
  void tab_forward(int count);
  void tab_backward(int count);
  void step_over(int width);
  void line_feed();
  void reverse_line_feed();
  void new_line();
  void combine(char32_t mark);
  void print_ascii_in_modes(std::string_view text);
  void print_line_drawing(std::string_view text);
  void save_cursor();
  void restore_cursor(const SavedCursor& saved);
  void reset();
  void reset_columns();
  void align();

  // These are false for a sequence that is not theirs.
  bool move_cursor(const CsiSequence& sequence);
  bool edit(const CsiSequence& sequence);
  bool change_setting(const CsiSequence& sequence);
  bool set_mode(int mode, bool on);

  bool set_ansi_modes(const CsiSequence& sequence);
  void erase_in_line(int mode, bool selective);
  void erase_in_display(int mode, bool selective);
  void erase(int row, Range cols, bool selective);
  bool clear_tab_stops(int mode);
  bool has_default_tab_stops() const;
  void set_scroll_region(int first, int last);
  void switch_alt(bool enter, bool save_cursor);

  void pass_through(const auto& sequence) {
    if (capture_) sequence.encode(*capture_);
  }

  // The repaint writes these out after the cells.
  void append_saved_cursor(std::string& out, Pen& held, const SavedCursor& saved,
                           const CellGrid& cells, std::string_view save) const;
  void append_tab_stops(std::string& out) const;
  void append_cursor(std::string& out, Pen& held) const;
  void append_place(std::string& out, Pen& held, const CellGrid& cells, Point at, int top,
                    bool pending_wrap) const;

  // Which of G0 and G1 hold DEC's line drawing, and which of them is in use.
  struct CharacterSets {
    std::array<bool, 2> line_drawing{};
    bool shifted = false;  // G1 is in use, not G0.

    bool operator==(const CharacterSets&) const = default;
    bool draws_lines() const { return line_drawing[shifted ? 1 : 0]; }
    void encode(std::string& out) const;
  };

  // Terminals keep the pen, the character sets, origin mode and a pending wrap with the place.
  struct SavedCursor {
    Point at;
    Pen pen;
    CharacterSets sets;
    bool origin_mode = false;
    bool pending_wrap = false;
  };

  void use_sets(const CharacterSets& sets);
  std::optional<SavedCursor>& saved_here() {
    return alternate_ ? saved_on_alternate_ : saved_on_primary_;
  }

  CellGrid primary_;
  std::optional<CellGrid> alternate_;  // Only while it is shown: it is always entered blank.
  Range scroll_region_;
  Point cursor_;
  // Each screen has a place of its own, kept while the other one shows.
  std::optional<SavedCursor> saved_on_primary_;
  std::optional<SavedCursor> saved_on_alternate_;
  std::vector<bool> tab_stops_;  // One for each column.
  bool pending_wrap_ = false;    // The last column is written; the next character wraps first.
  bool cursor_visible_ = true;
  bool origin_mode_ = false;
  bool insert_mode_ = false;
  bool autowrap_ = true;
  bool reverse_screen_ = false;
  CharacterSets sets_;
  bool line_drawing_ = false;  // The set in use draws lines.
  Pen pen_;
  InputModes input_modes_;
  std::optional<std::string> title_;
  std::optional<std::string> capture_;
};

}  // namespace kiv::terminal
