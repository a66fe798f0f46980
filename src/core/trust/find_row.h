// The stores of this module are short lists, searched from the front.
#pragma once

#include <algorithm>

namespace kiv::trust {

// The first row that `is_wanted`, or null. It is const when the list is.
auto* find_row(auto& rows, auto is_wanted) {
  const auto found = std::find_if(rows.begin(), rows.end(), is_wanted);
  return found == rows.end() ? nullptr : &*found;
}

}  // namespace kiv::trust
