// The stores of this module are short lists, searched from the front.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace kiv::trust {

// The first row that `is_wanted`, or null. It is const when the list is.
auto* find_row(auto& rows, auto is_wanted) {
  const auto found = std::find_if(rows.begin(), rows.end(), is_wanted);
  return found == rows.end() ? nullptr : &*found;
}

// Puts `fresh` in the place of the first row for which `gives_way(row, fresh)`, or else at the end.
// True when a row gave way.
template <class Row>
bool put_row(std::vector<Row>& rows, Row fresh, auto gives_way) {
  Row* const old = find_row(rows, [&](const Row& row) { return gives_way(row, fresh); });
  (old ? *old : rows.emplace_back()) = std::move(fresh);
  return old != nullptr;
}

}  // namespace kiv::trust
