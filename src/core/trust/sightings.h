// The upkeep of a short list of who was seen when.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/os/clock.h"
#include "core/trust/find_row.h"

namespace kiv::trust {

inline constexpr std::size_t max_sightings = 512;

// Forgets the rows older than `ttl_ms`, puts `seen` in the place of the row that `is_same` or else
// at the end, and forgets the oldest if there are then too many.
template <class Row>
void record_sighting(std::vector<Row>& rows, const Row& seen, std::uint64_t Row::* stamp,
                     std::uint64_t ttl_ms, auto is_same) {
  std::erase_if(rows, [&](const Row& row) { return os::age_ms(row.*stamp, seen.*stamp) > ttl_ms; });
  put_row(rows, seen, [&](const Row& row, const Row&) { return is_same(row); });
  if (rows.size() > max_sightings) {
    std::ranges::stable_sort(rows, {}, stamp);
    rows.erase(rows.begin(), rows.end() - max_sightings);
  }
}

}  // namespace kiv::trust
