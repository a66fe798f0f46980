#include "app/picker/canvas.h"

#include <algorithm>

#include "base/text/quote.h"
#include "base/text/result.h"
#include "base/text/split.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::picker {
namespace {

using Cell = Canvas::Cell;
using Cells = std::span<const Cell>;

bool is_blank(const Cell& cell) { return cell.text == " "; }
bool is_second_half(const Cell& cell) { return cell.text.empty(); }

std::vector<Cell> cells_of(const Line& line) {
  std::vector<Cell> cells;
  std::size_t last = 0;  // The cell of the latest character.
  for (const Span& span : line) {
    const std::string harmless = text::escape_controls(span.text);
    for (const char32_t scalar : text::Scalars(harmless)) {
      const int width = text::width(scalar);
      if (width > 0) {
        last = cells.size();
        cells.resize(last + width, {"", span.pen});
      }
      if (!cells.empty()) text::append_utf8(cells[last].text, scalar);
    }
  }
  return cells;
}

// As many as fit, without half a wide character.
Cells clipped(Cells cells, std::size_t cols) {
  if (cells.size() <= cols) return cells;
  return cells.first(is_second_half(cells[cols]) ? cols - 1 : cols);
}

// How many go on the first row: whole words, unless the first is too long by itself.
std::size_t wrap_point(Cells cells, std::size_t cols) {
  const std::size_t fitting = clipped(cells, cols).size();
  if (fitting == cells.size()) return fitting;
  for (std::size_t at = fitting; at > 0; --at) {
    if (is_blank(cells[at])) return at;
  }
  return fitting;
}

Cells without_leading_blanks(Cells cells) {
  return {std::ranges::find_if_not(cells, is_blank), cells.end()};
}

}  // namespace

Rect Rect::take_top(int count) {
  const Rect part{top, left, std::min(count, rows), cols};
  top += part.rows;
  rows -= part.rows;
  return part;
}

Rect Rect::take_bottom(int count) {
  const int taken = std::min(count, rows);
  rows -= taken;
  return {top + rows, left, taken, cols};
}

Rect Rect::take_left(int count) {
  const Rect part{top, left, rows, std::min(count, cols)};
  left += part.cols;
  cols -= part.cols;
  return part;
}

Canvas::Canvas(int rows, int cols) : cols_(cols), rows_(rows, std::vector<Cell>(cols)) {}

void Canvas::put(Rect& area, Cells cells) {
  const Rect row = area.take_top(1);
  if (row.rows == 0) return;
  std::ranges::copy(clipped(cells, row.cols), rows_[row.top].begin() + row.left);
}

Rect Canvas::box(Rect area, std::string_view title) {
  if (area.rows < 2 || area.cols < 2) return {};
  const Rect inside{area.top + 1, area.left + 1, area.rows - 2, area.cols - 2};
  Rect heading{area.top, inside.left, 1, inside.cols};

  const std::string rule = text::repeat("─", inside.cols);
  const std::vector<Cell> sides = cells_of({{"│" + std::string(inside.cols, ' ') + "│"}});
  put(area, cells_of({{"┌" + rule + "┐"}}));
  while (area.rows > 1) put(area, sides);
  put(area, cells_of({{"└" + rule + "┘"}}));
  put(heading, cells_of({{std::string(title)}}));
  return inside;
}

void Canvas::list(Rect area, std::span<const Line> lines, std::size_t selected) {
  const auto room = static_cast<std::size_t>(area.rows);
  for (std::size_t at = selected < room ? 0 : selected - room + 1;
       at < lines.size() && area.rows > 0; ++at) {
    put(area, cells_of(lines[at]));
  }
}

void Canvas::paragraph(Rect area, std::span<const Line> lines) {
  for (const Line& line : lines) {
    const std::vector<Cell> cells = cells_of(line);
    Cells rest = without_leading_blanks(cells);
    if (rest.empty()) area.take_top(1);
    while (!rest.empty() && area.rows > 0) {
      const std::size_t length = wrap_point(rest, area.cols);
      put(area, rest.first(length));
      rest = without_leading_blanks(rest.subspan(length));
    }
  }
}

std::string Canvas::repaint(const Canvas& shown) const {
  const bool same_size = cols_ == shown.cols_ && rows_.size() == shown.rows_.size();
  std::string bytes;
  std::optional<Pen> pen;
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    if (same_size && rows_[row] == shown.rows_[row]) continue;
    bytes += fmt::format("\x1b[{};1H", row + 1);
    for (const Cell& cell : rows_[row]) {
      if (pen != cell.pen) bytes += pen.emplace(cell.pen).encode();
      bytes += cell.text;
    }
  }
  return bytes;
}

}  // namespace kiv::picker
