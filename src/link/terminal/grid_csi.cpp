// What control sequences do to the screen.
#include <algorithm>
#include <utility>

#include "link/terminal/grid_state.h"

namespace kiv::terminal {
namespace {

enum PrivateMode {
  column_mode = 3,
  reverse_screen = 5,
  origin_mode = 6,
  autowrap = 7,
  show_cursor = 25,
  old_alternate_screen = 47,
  alternate_screen = 1047,
  alternate_screen_saving_cursor = 1049,
};

enum AnsiMode { insert_mode = 4 };

enum EraseMode { from_cursor = 0, to_cursor = 1 };

enum TabClearMode { at_cursor = 0, all_stops = 3 };

// DECSCA's own numbers; 0 and 2 both end the protection.
enum ProtectionMode { protect = 1 };

// A marker makes these finals something else altogether: a keyboard mode, a question about
// graphics, a title mode, the restoring of modes. The other finals mean much the same with one.
bool is_lookalike(const CsiSequence& sequence) {
  if (sequence.marker == 0) return false;
  return std::string_view("mST").contains(sequence.final) ||
         (sequence.marker == '?' && sequence.final == 'r');
}

}  // namespace

void GridState::on_csi(const CsiSequence& sequence) {
  if (sequence.final == 'n') return;  // A question about status, too old to answer when passed on.
  if (sequence.marker == '?') input_modes_.note(sequence);
  const bool modelled = !is_lookalike(sequence) &&
                        (change_setting(sequence) || move_cursor(sequence) || edit(sequence));
  if (!modelled) pass_through(sequence);
}

// Movement takes no notice of the scroll region, but in origin mode.
bool GridState::move_cursor(const CsiSequence& sequence) {
  const int n = sequence.parameters.at_least_one(0);
  const auto [row, col] = cursor_;
  switch (sequence.final) {
    case 'A': move_to(row - n, col); break;
    case 'B':
    case 'e': move_to(row + n, col); break;
    case 'C':
    case 'a': move_to(row, col + n); break;
    case 'D': move_to(row, col - n); break;
    case 'E': move_to(row + n, 0); break;
    case 'F': move_to(row - n, 0); break;
    case 'G':
    case '`': move_to(row, n - 1); break;
    case 'H':
    case 'f': move_to_row(n - 1, sequence.parameters.at_least_one(1) - 1); break;
    case 'd': move_to_row(n - 1, col); break;
    case 'I': tab_forward(n); break;
    case 'Z': tab_backward(n); break;
    default: return false;
  }
  return true;
}

bool GridState::edit(const CsiSequence& sequence) {
  const int n = sequence.parameters.at_least_one(0);
  const auto [row, col] = cursor_;
  const Color background = pen_.background;
  const Range rest_of_region{row, scroll_region_.contains(row) ? scroll_region_.end : row};
  switch (sequence.final) {
    case '@': grid().insert_cells(cursor_, n, background); break;
    case 'J': erase_in_display(sequence.parameters[0], sequence.marker == '?'); break;
    case 'K': erase_in_line(sequence.parameters[0], sequence.marker == '?'); break;
    case 'L': grid().scroll_down(rest_of_region, n, background); break;
    case 'M': grid().scroll_up(rest_of_region, n, background); break;
    case 'P': grid().delete_cells(cursor_, n, background); break;
    case 'S': grid().scroll_up(scroll_region_, n, background); break;
    case 'T': grid().scroll_down(scroll_region_, n, background); break;
    case 'X': grid().erase(row, {col, std::min(col + n, cols())}, background); break;
    default: return false;
  }
  return true;
}

bool GridState::change_setting(const CsiSequence& sequence) {
  const Parameters& parameters = sequence.parameters;
  switch (sequence.final) {
    case 'm': pen_.apply(parameters); return true;
    case 'r':
      set_scroll_region(parameters.at_least_one(0), parameters[1] == 0 ? rows() : parameters[1]);
      return true;
    case 'g': return clear_tab_stops(parameters[0]);
    case 'q':
      if (sequence.intermediates != "\"") return false;
      pen_.set_protected(parameters[0] == protect);
      return true;
    case 'h':
    case 'l':
      if (sequence.marker == 0) return set_ansi_modes(sequence);
      return sequence.marker == '?' && set_mode(parameters[0], sequence.final == 'h');
    default: return false;
  }
}

// A sequence that sets other modes besides is passed on whole.
bool GridState::set_ansi_modes(const CsiSequence& sequence) {
  if (!sequence.intermediates.empty()) return false;
  bool all_kept = sequence.parameters.size() > 0;
  for (std::size_t index = 0; index < sequence.parameters.size(); ++index) {
    if (sequence.parameters[index] == insert_mode) {
      insert_mode_ = sequence.final == 'h';
    } else {
      all_kept = false;
    }
  }
  return all_kept;
}

bool GridState::clear_tab_stops(int mode) {
  if (mode == at_cursor) {
    tab_stops_[cursor_.col] = false;
  } else if (mode == all_stops) {
    tab_stops_.assign(tab_stops_.size(), false);
  } else {
    return false;
  }
  return true;
}

bool GridState::set_mode(int mode, bool on) {
  switch (mode) {
    case show_cursor: cursor_visible_ = on; return true;
    case origin_mode:
      origin_mode_ = on;
      home();
      return true;
    case column_mode: reset_columns(); return true;
    case autowrap: autowrap_ = on; return true;
    case reverse_screen: reverse_screen_ = on; return true;
    case old_alternate_screen:
    case alternate_screen:
    case alternate_screen_saving_cursor:
      switch_alt(on, mode == alternate_screen_saving_cursor);
      return true;
    default: return false;
  }
}

// A selective erasure passes over protected characters.
void GridState::erase(int row, Range cols, bool selective) {
  if (selective) {
    grid().erase_unprotected(row, cols, pen_.background);
  } else {
    grid().erase(row, cols, pen_.background);
  }
}

void GridState::erase_in_line(int mode, bool selective) {
  // Every erasure cancels a pending wrap. From the cursor it also takes the character that the
  // wrap waited behind: what comes next is written in the last column.
  pending_wrap_ = false;
  const Range erased{mode == from_cursor ? cursor_.col : 0,
                     mode == to_cursor ? cursor_.col + 1 : cols()};
  erase(cursor_.row, erased, selective);
}

void GridState::erase_in_display(int mode, bool selective) {
  erase_in_line(mode, selective);
  const auto erase_rows = [&](Range rows) {
    for (int row = rows.begin; row < rows.end; ++row) erase(row, {0, cols()}, selective);
  };
  if (mode != from_cursor) erase_rows({0, cursor_.row});
  if (mode != to_cursor) erase_rows({cursor_.row + 1, rows()});
}

// Both rows belong to it, and are counted from 1. The cursor goes home, which is the region's top
// only in origin mode.
void GridState::set_scroll_region(int first, int last) {
  if (first >= last || last > rows()) return;
  scroll_region_ = {first - 1, last};
  home();
}

void GridState::switch_alt(bool enter, bool save_cursor) {
  if (enter == alternate_.has_value()) {
    if (enter && save_cursor) alternate_->erase_rows({0, rows()}, Color{});
  } else if (enter) {
    // Into the primary screen's place, over one that ESC 7 saved there.
    if (save_cursor) this->save_cursor();
    alternate_.emplace(rows(), cols());
    move_to(0, 0);
  } else {
    alternate_.reset();
    // The place is kept, for ESC 8 to go back to again.
    if (save_cursor && saved_on_primary_) {
      restore_cursor(*saved_on_primary_);
    } else {
      move_to(cursor_.row, cursor_.col);
    }
  }
}

}  // namespace kiv::terminal
