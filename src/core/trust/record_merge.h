// Seals and enrollments never change once they are stored: the first record for a key wins.
#pragma once

#include <utility>
#include <vector>

namespace kiv::trust {

enum class RecordMerge {
  added,
  same,      // An identical record was there.
  conflict,  // A different record has the key, and stays.
};

// `stored` is the record that has the key of `incoming`, or null.
template <class Record>
RecordMerge merge_first_wins(std::vector<Record>& records, const Record* stored, Record incoming) {
  if (stored) return *stored == incoming ? RecordMerge::same : RecordMerge::conflict;
  records.push_back(std::move(incoming));
  return RecordMerge::added;
}

}  // namespace kiv::trust
