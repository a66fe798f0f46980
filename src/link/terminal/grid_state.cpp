#include "link/terminal/grid_state.h"

#include <algorithm>
#include <utility>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::terminal {
namespace {

constexpr int tab_width = 8;
// A repaint sends the title as ESC ] 2 ; title BEL.
constexpr std::size_t longest_title = EscapeParser::longest_string - std::string_view("2;").size();

// Which of two character sets is in use.
constexpr char shift_out = 0x0e;
constexpr char shift_in = 0x0f;

int usable_side(int side) { return std::clamp<int>(side, 1, longest_side); }

// DEC's special graphics from '_' to '~', as the characters of Unicode that look like them. '_' is
// a blank.
constexpr std::u32string_view line_drawing = U" ◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·";
static_assert(line_drawing.size() == '~' - '_' + 1);

// Or 0 for a character that the set does not change.
char32_t drawn(char character) {
  return character >= '_' && character <= '~' ? line_drawing[character - '_'] : 0;
}

bool is_default_tab_stop(std::size_t col) { return col > 0 && col % tab_width == 0; }

// Columns from the old size on get the stops of a new terminal.
void widen_tab_stops(std::vector<bool>& stops, int cols) {
  const std::size_t kept = std::min(stops.size(), static_cast<std::size_t>(cols));
  stops.resize(cols);
  for (std::size_t col = kept; col < stops.size(); ++col) stops[col] = is_default_tab_stop(col);
}

}  // namespace

GridState::GridState(int rows, int cols)
    : primary_(usable_side(rows), usable_side(cols)), scroll_region_{0, primary_.rows()} {
  widen_tab_stops(tab_stops_, primary_.cols());
}

void GridState::resize(int rows, int cols) {
  primary_.resize(usable_side(rows), usable_side(cols));
  if (alternate_) alternate_->resize(primary_.rows(), primary_.cols());
  widen_tab_stops(tab_stops_, primary_.cols());
  scroll_region_ = {0, primary_.rows()};
  move_to(cursor_.row, cursor_.col);
  // A saved wrap waits at the last column, which this may have moved.
  for (std::optional<SavedCursor>* saved : {&saved_on_primary_, &saved_on_alternate_}) {
    if (*saved && (*saved)->at.col != primary_.cols() - 1) (*saved)->pending_wrap = false;
  }
}

bool GridState::has_default_tab_stops() const {
  for (std::size_t col = 0; col < tab_stops_.size(); ++col) {
    if (tab_stops_[col] != is_default_tab_stop(col)) return false;
  }
  return true;
}

CursorPosition GridState::cursor() const {
  return {static_cast<std::uint16_t>(cursor_.row + 1), static_cast<std::uint16_t>(cursor_.col + 1)};
}

bool GridState::blank_from(CursorPosition at) const {
  const int row = at.row - 1;
  if (row < 0 || row >= rows()) return false;
  const std::span<const Cell> shown = grid().content(row);
  const auto from = static_cast<std::size_t>(std::max(at.col - 1, 0));
  if (from >= shown.size()) return true;
  return std::ranges::all_of(shown.subspan(from), [](const Cell& cell) {
    return cell.glyph == U' ' && cell.kind == Cell::Kind::normal;
  });
}

std::string GridState::end_capture() { return *std::exchange(capture_, std::nullopt); }

void GridState::on_ascii(std::string_view text) {
  if (insert_mode_ || !autowrap_ || line_drawing_) [[unlikely]] {
    return print_line_drawing(text);
  }
  while (!text.empty()) {
    if (pending_wrap_) new_line();
    const std::string_view fitting = text.substr(0, cols() - cursor_.col);
    grid().write_ascii(cursor_, fitting, pen_);
    step_over(static_cast<int>(fitting.size()));
    text.remove_prefix(fitting.size());
  }
}

void GridState::print_line_drawing(std::string_view text) {
  if (!line_drawing_) return print_ascii_in_modes(text);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (const char32_t character = drawn(text[at]); character != 0) {
      on_character(character);
    } else {
      print_ascii_in_modes(text.substr(at, 1));
    }
  }
}

void GridState::print_ascii_in_modes(std::string_view text) {
  const auto print = [&](std::string_view fitting) {
    if (fitting.empty()) return;
    const int width = static_cast<int>(fitting.size());
    if (insert_mode_) grid().insert_cells(cursor_, width, pen_.background);
    grid().write_ascii(cursor_, fitting, pen_);
    step_over(width);
  };
  while (!text.empty()) {
    if (pending_wrap_) new_line();
    const std::size_t room = cols() - cursor_.col;
    if (!autowrap_ && text.size() > room) {
      // What does not fit lands on the last column, each character over the one before.
      print(text.substr(0, room - 1));
      text = text.substr(text.size() - 1);
    }
    const std::string_view fitting = text.substr(0, cols() - cursor_.col);
    print(fitting);
    text.remove_prefix(fitting.size());
  }
}

void GridState::on_character(char32_t character) {
  const int width = std::min(text::width(character), cols());
  if (width == 0) return combine(character);
  if (!autowrap_) {
    cursor_.col = std::min(cursor_.col, cols() - width);
  } else if (pending_wrap_ || cursor_.col + width > cols()) {
    new_line();
  }
  if (insert_mode_) grid().insert_cells(cursor_, width, pen_.background);
  grid().write(cursor_, character, width, pen_);
  step_over(width);
}

void GridState::on_control(char byte) {
  switch (byte) {
    case '\b': return move_to(cursor_.row, cursor_.col - 1);
    case '\t': return tab_forward(1);
    case '\n':
    case '\v':
    case '\f': return line_feed();
    case '\r':
      cursor_.col = 0;
      pending_wrap_ = false;
      return;
  }
  if (byte == shift_out || byte == shift_in) [[unlikely]] {
    CharacterSets sets = sets_;
    sets.shifted = byte == shift_out;
    use_sets(sets);
  }
  if (capture_) *capture_ += byte;
}

void GridState::on_esc(const EscSequence& sequence) {
  if (sequence.intermediates == "#" && sequence.final == '8') return align();
  if (sequence.intermediates == "(" || sequence.intermediates == ")") {
    CharacterSets sets = sets_;
    sets.line_drawing[sequence.intermediates == ")" ? 1 : 0] = sequence.final == '0';
    use_sets(sets);
  }
  // Passed on all the same: a terminal that is sent them after a repaint ends in the same sets.
  if (!sequence.intermediates.empty()) return pass_through(sequence);
  input_modes_.note(sequence);
  switch (sequence.final) {
    case '7': return save_cursor();
    // With nothing saved, what a terminal starts with: home, the plain pen and sets, origin mode
    // off.
    case '8': return restore_cursor(saved_here().value_or(SavedCursor{}));
    case 'H': tab_stops_[cursor_.col] = true; return;
    case 'D': return line_feed();
    case 'E': return new_line();
    case 'M': return reverse_line_feed();
    case 'c': return reset();
    case '\\': return;  // The end of a string.
    default: return pass_through(sequence);
  }
}

void GridState::on_osc(const OscString& string) {
  const std::string_view command = string.text.substr(0, string.text.find(';'));
  const bool is_hyperlink = command == "8";
  if (command == "0" || command == "2") {
    // No longer than the string of a repaint can carry it: U+FFFD for a bad byte takes three.
    const std::string title =
        text::utf8_lossy(string.text.substr(std::min<std::size_t>(2, string.text.size())));
    title_ = text::first_bytes(title, longest_title);
  } else if (!is_hyperlink && !string.truncated) {
    pass_through(string);
  }
}

void GridState::move_to(int row, int col) {
  if (origin_mode_) [[unlikely]] {
    row = std::clamp(row, scroll_region_.begin, scroll_region_.end - 1);
  }
  cursor_ = {std::clamp(row, 0, rows() - 1), std::clamp(col, 0, cols() - 1)};
  pending_wrap_ = false;
}

void GridState::move_to_row(int row, int col) {
  move_to(origin_mode_ ? scroll_region_.begin + row : row, col);
}

void GridState::home() { move_to_row(0, 0); }

// Without a stop further on, to the last column.
void GridState::tab_forward(int count) {
  int col = cursor_.col;
  while (count-- > 0 && col < cols() - 1) {
    do ++col;
    while (col < cols() - 1 && !tab_stops_[col]);
  }
  move_to(cursor_.row, col);
}

// Without a stop further back, to the first column.
void GridState::tab_backward(int count) {
  int col = cursor_.col;
  while (count-- > 0 && col > 0) {
    do --col;
    while (col > 0 && !tab_stops_[col]);
  }
  move_to(cursor_.row, col);
}

void GridState::step_over(int width) {
  const bool at_edge = cursor_.col + width >= cols();
  pending_wrap_ = at_edge && autowrap_;
  cursor_.col = at_edge ? cols() - 1 : cursor_.col + width;
}

// The commonest control of all, so it keeps clear of move_to. In origin mode the cursor is never
// below the region, whose last row scrolls.
void GridState::line_feed() {
  pending_wrap_ = false;
  if (cursor_.row == scroll_region_.end - 1) {
    grid().scroll_up(scroll_region_, 1, pen_.background);
  } else if (cursor_.row + 1 < rows()) {
    ++cursor_.row;
  }
}

void GridState::reverse_line_feed() {
  const bool scrolls = cursor_.row == scroll_region_.begin;
  if (scrolls) grid().scroll_down(scroll_region_, 1, pen_.background);
  move_to(scrolls ? cursor_.row : cursor_.row - 1, cursor_.col);
}

void GridState::new_line() {
  cursor_.col = 0;
  line_feed();
}

void GridState::combine(char32_t mark) {
  const int col = pending_wrap_ ? cursor_.col : cursor_.col - 1;
  if (col >= 0) grid().combine({cursor_.row, col}, mark);
}

void GridState::use_sets(const CharacterSets& sets) {
  sets_ = sets;
  line_drawing_ = sets.draws_lines();
}

void GridState::save_cursor() {
  saved_here() = SavedCursor{.at = cursor_,
                             .pen = pen_,
                             .sets = sets_,
                             .origin_mode = origin_mode_,
                             .pending_wrap = pending_wrap_};
}

void GridState::restore_cursor(const SavedCursor& saved) {
  pen_ = saved.pen;
  use_sets(saved.sets);
  origin_mode_ = saved.origin_mode;
  move_to(saved.at.row, saved.at.col);
  pending_wrap_ = saved.pending_wrap && autowrap_;
}

// What a terminal does when told to change between 80 and 132 columns, which a session's size
// does not follow.
void GridState::reset_columns() {
  grid().erase_rows({0, rows()}, Color{});
  scroll_region_ = {0, rows()};
  home();
}

void GridState::align() {
  grid().fill_with_alignment_pattern();
  scroll_region_ = {0, rows()};
  home();
}

void GridState::reset() {
  GridState fresh(rows(), cols());
  fresh.capture_ = std::move(capture_);
  *this = std::move(fresh);
}

}  // namespace kiv::terminal
