#include "link/terminal/testing/reference_terminal.h"

#include <fmt/format.h>
#include <vterm.h>

#include "base/text/utf8.h"

namespace kiv::terminal::testing {
namespace {

std::string name_of(const VTermColor& color) {
  if ((color.type & VTERM_COLOR_DEFAULT_MASK) != 0) return "";
  if (VTERM_COLOR_IS_INDEXED(&color)) return std::to_string(color.indexed.idx);
  return fmt::format("#{:02x}{:02x}{:02x}", color.rgb.red, color.rgb.green, color.rgb.blue);
}

// Of a blank only what shows: terminals differ in what else an erased cell keeps.
std::string style_of(const VTermScreenCell& cell) {
  const VTermScreenCellAttrs on = cell.attrs;
  const bool inked = cell.chars[0] > ' ' || on.reverse || on.underline;
  if (!inked) return fmt::format("</{}>", name_of(cell.bg));
  return fmt::format("<{}/{} {:d}{:d}{:d}{:d}{:d}{:d}>", name_of(cell.fg), name_of(cell.bg),
                     +on.bold, +on.italic, +on.underline, +on.blink, +on.reverse, +on.strike);
}

std::string text_of(const VTermScreenCell& cell) {
  std::string text;
  for (const char32_t scalar : cell.chars) {
    if (scalar == 0) break;
    text::append_utf8(text, scalar);
  }
  return text.empty() ? " " : text;
}

}  // namespace

ReferenceTerminal::ReferenceTerminal(int rows, int cols, std::string_view output)
    : rows_(rows), cols_(cols), terminal_(vterm_new(rows, cols)) {
  vterm_set_utf8(terminal_, 1);
  vterm_output_set_callback(terminal_, [](const char*, std::size_t, void*) {}, nullptr);
  VTermScreen* screen = vterm_obtain_screen(terminal_);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  write(output);
}

ReferenceTerminal::~ReferenceTerminal() { vterm_free(terminal_); }

void ReferenceTerminal::write(std::string_view output) {
  vterm_input_write(terminal_, output.data(), output.size());
}

std::string ReferenceTerminal::text() const { return describe(false); }

std::string ReferenceTerminal::styled_text() const { return describe(true); }

std::string ReferenceTerminal::describe(bool styled) const {
  std::string out;
  std::string style;
  for (int row = 0; row < rows_; ++row) {
    if (row > 0) out += '|';
    VTermScreenCell cell{};
    for (int col = 0; col < cols_; col += cell.width) {
      vterm_screen_get_cell(vterm_obtain_screen(terminal_), {row, col}, &cell);
      if (styled && style != style_of(cell)) out += style = style_of(cell);
      out += text_of(cell);
    }
    out.erase(out.find_last_not_of(' ') + 1);
  }
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(terminal_), &cursor);
  return fmt::format("{} @{},{}", out, cursor.row + 1, cursor.col + 1);
}

}  // namespace kiv::terminal::testing
