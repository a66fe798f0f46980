// The cells of one screen, and the edits that keep the halves of wide characters together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "link/terminal/pen.h"

namespace kiv::terminal {

struct Cell {
  enum class Kind : std::uint16_t { normal, wide, continuation };

  bool operator==(const Cell&) const = default;

  // A scalar value, or above those the grid's number for a character with combining marks.
  char32_t glyph = ' ';
  Pen pen;
  Kind kind = Kind::normal;
};
// With padding, g++ copies a cell in overlapping pieces, and the whole screen is a third as fast.
static_assert(sizeof(Cell) == 16 && std::has_unique_object_representations_v<Cell>);

// Counted from 0.
struct Point {
  int row = 0;
  int col = 0;
};

// Rows or columns from `begin` up to, and without, `end`.
struct Range {
  int size() const { return end - begin; }
  bool contains(int index) const { return index >= begin && index < end; }

  int begin = 0;
  int end = 0;
};

// Points and ranges lie inside the grid; counts may be of any size. What an edit empties takes the
// given background. A wide character that an edit would cut in two is blanked, and keeps its pen.
class CellGrid {
 public:
  static constexpr std::size_t most_marks = 7;

  CellGrid(int rows, int cols);

  int rows() const { return static_cast<int>(lines_.size()); }
  int cols() const { return cols_; }

  // The row without the untouched blanks at its end.
  std::span<const Cell> content(int row) const;
  // The cell's character and marks, in UTF-8.
  void append_text(std::string& out, const Cell& cell) const;

  // What is written fits in the row.
  void write_ascii(Point at, std::string_view text, const Pen& pen);
  void write(Point at, char32_t character, int width, const Pen& pen);
  // Adds a combining mark to the character that covers the point, unless it has too many.
  void combine(Point at, char32_t mark);

  void erase(int row, Range cols, Color background);
  void erase_rows(Range rows, Color background);
  // Passes over the characters written with a protected pen.
  void erase_unprotected(int row, Range cols, Color background);
  // Every cell, with `E` and the default pen.
  void fill_with_alignment_pattern();
  void insert_cells(Point at, int count, Color background);
  void delete_cells(Point at, int count, Color background);
  void scroll_up(Range rows, int count, Color background);
  void scroll_down(Range rows, int count, Color background);

  // Keeps the top left corner. Nothing is reflowed. A wide character that a line of one column
  // held in its only cell takes its second column back when the line widens, as a terminal that
  // is sent it shows it.
  void resize(int rows, int cols);

 private:
  // Scrolling moves these, not cells, and a plain pair moves in one copy.
  struct Line {
    int start;    // In `cells_`, or `unwritten`.
    int touched;  // The cells from here on are plain blanks, which clearing need not visit.
  };
  static_assert(std::is_trivial_v<Line>);
  // A row gets its cells when it is first written, so that a screen takes memory for what it shows.
  static constexpr int unwritten = -1;

  // A character and its marks, padded with zeros. One cell at most refers to it.
  using Cluster = std::array<char32_t, 1 + most_marks>;

  std::span<Cell> touch(int row, Range cols);
  void give_cells(Line& line);
  std::span<Cell> overwrite(int row, Range cols);
  void split_at(int row, int col);
  void widen_squeezed(int row);
  Cluster& cluster_of(Cell& cell);
  void drop_unused_clusters();

  int cols_;
  std::vector<Cell> cells_;  // The rows that have been written, in no order.
  std::vector<Line> lines_;
  std::vector<Cluster> clusters_;
  std::size_t cluster_limit_ = 0;
};

}  // namespace kiv::terminal
