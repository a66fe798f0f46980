#include "link/terminal/cell_grid.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::terminal {
namespace {

constexpr char32_t first_cluster = 0x110000;

// Writes cells of one pen, each in two stores of a word: member by member, as g++ writes a cell
// otherwise, it takes four.
class CellStore {
 public:
  // Built from the pen's members, not from a cell on the stack, whose narrow stores a wide load
  // would have to wait for.
  explicit CellStore(const Pen& pen) {
    const std::uint64_t foreground = std::bit_cast<std::uint32_t>(pen.foreground);
    const std::uint64_t background = std::bit_cast<std::uint32_t>(pen.background);
    words_ = {foreground << 32, background | std::uint64_t{pen.attributes} << 32};
  }

  void put(Cell& cell, char32_t glyph, Cell::Kind kind = Cell::Kind::normal) const {
    const Words words{words_[0] | glyph, words_[1] | static_cast<std::uint64_t>(kind) << 48};
    std::memcpy(static_cast<void*>(&cell), &words, sizeof words);
  }

 private:
  using Words = std::array<std::uint64_t, 2>;
  static_assert(std::endian::native == std::endian::little && offsetof(Cell, glyph) == 0 &&
                offsetof(Cell, pen) == 4 && offsetof(Pen, foreground) == 0 &&
                offsetof(Pen, background) == 4 && offsetof(Pen, attributes) == 8 &&
                sizeof(Pen) == 10 && offsetof(Cell, kind) == 14 && sizeof(Cell::Kind) == 2);

  Words words_;
};

void blank(std::span<Cell> cells, Color background) {
  const CellStore blanks(Pen{.background = background});
  for (Cell& cell : cells) blanks.put(cell, ' ');
}

}  // namespace

CellGrid::CellGrid(int rows, int cols)
    : cols_(cols), lines_(rows, Line{.start = unwritten, .touched = 0}) {}

std::span<const Cell> CellGrid::content(int row) const {
  const Line& line = lines_[row];
  if (line.touched == 0) return {};
  auto cells = std::span(cells_).subspan(line.start, line.touched);
  while (!cells.empty() && cells.back() == Cell{}) cells = cells.first(cells.size() - 1);
  return cells;
}

void CellGrid::append_text(std::string& out, const Cell& cell) const {
  if (cell.glyph < first_cluster) return text::append_utf8(out, cell.glyph);
  for (const char32_t scalar : clusters_[cell.glyph - first_cluster]) {
    if (scalar != 0) text::append_utf8(out, scalar);
  }
}

void CellGrid::write_ascii(Point at, std::string_view text, const Pen& pen) {
  const std::span<Cell> cells = overwrite(at.row, {at.col, at.col + static_cast<int>(text.size())});
  const CellStore written(pen);
  const auto put = [&](std::size_t index) {
    written.put(cells[index], static_cast<unsigned char>(text[index]));
  };
  std::size_t index = 0;
  for (; index + 4 <= cells.size(); index += 4) {
    put(index);
    put(index + 1);
    put(index + 2);
    put(index + 3);
  }
  for (; index < cells.size(); ++index) put(index);
}

void CellGrid::write(Point at, char32_t character, int width, const Pen& pen) {
  const std::span<Cell> cells = overwrite(at.row, {at.col, at.col + width});
  const CellStore written(pen);
  if (width == 2) {
    written.put(cells[0], character, Cell::Kind::wide);
    written.put(cells[1], ' ', Cell::Kind::continuation);
  } else {
    written.put(cells[0], character);
  }
}

void CellGrid::combine(Point at, char32_t mark) {
  const std::span<Cell> cells = touch(at.row, {0, at.col + 1});
  const bool right_half = cells[at.col].kind == Cell::Kind::continuation;
  Cluster& cluster = cluster_of(cells[right_half ? at.col - 1 : at.col]);
  if (const auto free = std::ranges::find(cluster, 0U); free != cluster.end()) *free = mark;
}

// Aligned, so that its loops keep their place in the 32-byte blocks that the processor decodes,
// whatever code comes before it: where one straddled two, erasing a line took a tenth longer.
[[gnu::aligned(64)]] void CellGrid::erase(int row, Range cols, Color background) {
  Line& line = lines_[row];
  if (background == Color{} && cols.end >= line.touched) {
    if (cols.begin >= line.touched) return;
    blank(overwrite(row, {cols.begin, line.touched}), background);
    line.touched = cols.begin;
  } else {
    blank(overwrite(row, cols), background);
  }
}

void CellGrid::erase_rows(Range rows, Color background) {
  for (int row = rows.begin; row < rows.end; ++row) erase(row, {0, cols_}, background);
}

void CellGrid::erase_unprotected(int row, Range cols, Color background) {
  // Past the touched cells all are blank, and none is protected.
  if (background == Color{}) cols.end = std::min(cols.end, lines_[row].touched);
  if (cols.begin >= cols.end) return;
  for (Cell& cell : overwrite(row, cols)) {
    if (!cell.pen.is_protected()) blank({&cell, 1}, background);
  }
}

void CellGrid::fill_with_alignment_pattern() {
  for (int row = 0; row < rows(); ++row) {
    for (Cell& cell : touch(row, {0, cols_})) cell = {.glyph = 'E'};
  }
}

void CellGrid::insert_cells(Point at, int count, Color background) {
  count = std::min(count, cols_ - at.col);
  split_at(at.row, cols_ - count);
  const std::span<Cell> cells = overwrite(at.row, {at.col, cols_});
  std::shift_right(cells.begin(), cells.end(), count);
  blank(cells.first(count), background);
}

void CellGrid::delete_cells(Point at, int count, Color background) {
  count = std::min(count, cols_ - at.col);
  split_at(at.row, at.col + count);
  const std::span<Cell> cells = overwrite(at.row, {at.col, cols_});
  std::shift_left(cells.begin(), cells.end(), count);
  blank(cells.last(count), background);
}

void CellGrid::scroll_up(Range rows, int count, Color background) {
  count = std::min(count, rows.size());
  const auto top = lines_.begin();
  std::rotate(top + rows.begin, top + rows.begin + count, top + rows.end);
  erase_rows({rows.end - count, rows.end}, background);
}

void CellGrid::scroll_down(Range rows, int count, Color background) {
  count = std::min(count, rows.size());
  const auto top = lines_.begin();
  std::rotate(top + rows.begin, top + rows.end - count, top + rows.end);
  erase_rows({rows.begin, rows.begin + count}, background);
}

void CellGrid::resize(int rows, int cols) {
  CellGrid resized(rows, cols);
  for (int row = 0; row < std::min(rows, this->rows()); ++row) {
    const Range kept{0, std::min(cols, lines_[row].touched)};
    if (kept.size() == 0) continue;  // It stays unwritten.
    std::ranges::copy(overwrite(row, kept), resized.touch(row, kept).begin());
  }
  resized.clusters_ = std::move(clusters_);
  if (cols_ == 1 && cols > 1) {
    for (int row = 0; row < resized.rows(); ++row) resized.widen_squeezed(row);
  }
  *this = std::move(resized);
}

void CellGrid::widen_squeezed(int row) {
  if (lines_[row].touched == 0) return;
  Cell& cell = cells_[lines_[row].start];
  const char32_t base = cell.glyph < first_cluster ? cell.glyph : cluster_of(cell)[0];
  if (cell.kind != Cell::Kind::normal || text::width(base) != 2) return;
  cell.kind = Cell::Kind::wide;
  touch(row, {1, 2})[0] = {' ', cell.pen, Cell::Kind::continuation};
}

inline std::span<Cell> CellGrid::touch(int row, Range cols) {
  Line& line = lines_[row];
  if (line.start == unwritten) [[unlikely]]
    give_cells(line);
  line.touched = std::max(line.touched, cols.end);
  return std::span(cells_).subspan(line.start + cols.begin, cols.size());
}

// The cells of the range, with no wide character reaching into it or out of it. As split_at
// twice and then touch, in one look at the line: text is written through here.
inline std::span<Cell> CellGrid::overwrite(int row, Range cols) {
  Line& line = lines_[row];
  if (line.start == unwritten) [[unlikely]]
    give_cells(line);
  Cell* const cells = cells_.data() + line.start;
  const auto split = [&](int col) {
    if (col >= line.touched || cells[col].kind != Cell::Kind::continuation) return;
    for (Cell& half : std::span(cells + col - 1, 2)) half = {.pen = half.pen};
  };
  split(cols.begin);
  split(cols.end);
  line.touched = std::max(line.touched, cols.end);
  return {cells + cols.begin, static_cast<std::size_t>(cols.size())};
}

// Grows the cells by a row, and by no more than the screen holds. Spans of them that were handed
// out before are void after it. An idle shell has written a line or two, and each session keeps a
// grid, so the first takes one row; a busy screen doubles its way to the whole in a few steps.
void CellGrid::give_cells(Line& line) {
  const std::size_t whole = lines_.size() * cols_;
  if (cells_.size() == cells_.capacity()) {
    cells_.reserve(std::min(whole, std::max<std::size_t>(2 * cells_.size(), cols_)));
  }
  line.start = static_cast<int>(cells_.size());
  cells_.resize(cells_.size() + cols_);
}

// Blanks the wide character that lies across the left edge of the column, if one does.
inline void CellGrid::split_at(int row, int col) {
  const Line line = lines_[row];
  if (col >= line.touched || cells_[line.start + col].kind != Cell::Kind::continuation) return;
  for (Cell& half : std::span(cells_).subspan(line.start + col - 1, 2)) half = {.pen = half.pen};
}

CellGrid::Cluster& CellGrid::cluster_of(Cell& cell) {
  if (cell.glyph < first_cluster) {
    if (clusters_.size() >= cluster_limit_) drop_unused_clusters();
    clusters_.push_back({cell.glyph});
    cell.glyph = first_cluster + clusters_.size() - 1;
  }
  return clusters_[cell.glyph - first_cluster];
}

// Cells are overwritten without a look at what they held, so their clusters are collected here,
// seldom enough that the walk costs a few steps for each.
void CellGrid::drop_unused_clusters() {
  std::vector<Cluster> used;
  for (Cell& cell : cells_) {
    if (cell.glyph < first_cluster) continue;
    used.push_back(clusters_[cell.glyph - first_cluster]);
    cell.glyph = first_cluster + used.size() - 1;
  }
  clusters_ = std::move(used);
  cluster_limit_ = clusters_.size() + lines_.size() * cols_ / 8 + 1;
}

}  // namespace kiv::terminal
