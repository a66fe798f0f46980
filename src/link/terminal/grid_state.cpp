#include "link/terminal/grid_state.h"

#include <algorithm>
#include <utility>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::terminal {
namespace {

constexpr int tab_width = 8;

int usable_side(int side) { return std::clamp<int>(side, 1, longest_side); }

}  // namespace

GridState::GridState(int rows, int cols)
    : primary_(usable_side(rows), usable_side(cols)), scroll_region_{0, primary_.rows()} {}

void GridState::resize(int rows, int cols) {
  primary_.resize(usable_side(rows), usable_side(cols));
  if (alternate_) alternate_->resize(primary_.rows(), primary_.cols());
  scroll_region_ = {0, primary_.rows()};
  move_to(cursor_.row, cursor_.col);
}

CursorPosition GridState::cursor() const {
  return {static_cast<std::uint16_t>(cursor_.row + 1), static_cast<std::uint16_t>(cursor_.col + 1)};
}

std::string GridState::end_capture() { return *std::exchange(capture_, std::nullopt); }

void GridState::on_ascii(std::string_view text) {
  while (!text.empty()) {
    if (pending_wrap_) new_line();
    const std::string_view fitting = text.substr(0, cols() - cursor_.col);
    grid().write_ascii(cursor_, fitting, pen_);
    step_over(static_cast<int>(fitting.size()));
    text.remove_prefix(fitting.size());
  }
}

void GridState::on_character(char32_t character) {
  const int width = std::min(text::width(character), cols());
  if (width == 0) return combine(character);
  if (pending_wrap_ || cursor_.col + width > cols()) new_line();
  grid().write(cursor_, character, width, pen_);
  step_over(width);
}

void GridState::on_control(char byte) {
  switch (byte) {
    case '\b': return move_to(cursor_.row, cursor_.col - 1);
    case '\t': return move_to(cursor_.row, (cursor_.col / tab_width + 1) * tab_width);
    case '\n':
    case '\v':
    case '\f': return line_feed();
    case '\r': return move_to(cursor_.row, 0);
  }
  if (capture_) *capture_ += byte;
}

void GridState::on_esc(const EscSequence& sequence) {
  if (!sequence.intermediates.empty()) return pass_through(sequence);
  input_modes_.note(sequence);
  switch (sequence.final) {
    case '7': saved_cursor_ = cursor_; return;
    case '8':
      if (saved_cursor_) move_to(saved_cursor_->row, saved_cursor_->col);
      return;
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
    title_ = text::utf8_lossy(string.text.substr(std::min<std::size_t>(2, string.text.size())));
  } else if (!is_hyperlink && !string.truncated) {
    pass_through(string);
  }
}

void GridState::move_to(int row, int col) {
  cursor_ = {std::clamp(row, 0, rows() - 1), std::clamp(col, 0, cols() - 1)};
  pending_wrap_ = false;
}

void GridState::step_over(int width) {
  pending_wrap_ = cursor_.col + width >= cols();
  cursor_.col = pending_wrap_ ? cols() - 1 : cursor_.col + width;
}

void GridState::line_feed() {
  const bool scrolls = cursor_.row == scroll_region_.end - 1;
  if (scrolls) grid().scroll_up(scroll_region_, 1, pen_.background);
  move_to(scrolls ? cursor_.row : cursor_.row + 1, cursor_.col);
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

void GridState::reset() {
  GridState fresh(rows(), cols());
  fresh.capture_ = std::move(capture_);
  *this = std::move(fresh);
}

}  // namespace kiv::terminal
