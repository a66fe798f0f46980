// A census of the directories under fenery, and the removal of those that are plainly left over.
// A slot is such a directory, or one in the `nested` or `shells` of a slot that has no record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::home {

// Only the last is ever removed.
enum class SlotVerdict {
  occupied_record,
  occupied_corrupt_record,
  occupied_unreadable_record,
  occupied_unreadable_dir,
  occupied_reparse_point,  // It holds a symbolic link.
  occupied_write_in_flight,
  occupied_child_held,  // Residue, but for a child that is not.
  residue_with_spool,
  residue_empty,
  shielded_by_refused_parent,
  residue_reapable,
};

const json::Names<SlotVerdict>& shape_of(json::For<SlotVerdict>);
// "OCCUPIED-RECORD" and so on.
std::string_view verdict_label(SlotVerdict verdict);

struct SweepEntry {
  Path path;
  std::string name;
  std::size_t depth = 0;
  SlotVerdict verdict = SlotVerdict::occupied_record;
  bool removed = false;
};

struct SweepReport {
  struct NotRemoved {
    Path path;
    std::string reason;
  };

  Path root;
  bool root_listed = true;
  std::vector<SweepEntry> entries;  // Each after all of its descendants.
  std::vector<NotRemoved> not_removed;

  std::size_t count_of(SlotVerdict verdict) const;
};

// Changes nothing, and waits for no lock.
SweepReport sweep(const Home& home);

// Deletes the report's reapable slots, each only if it is still reapable at that moment, and notes
// in the report how it went.
void reap_residue(SweepReport& report);

}  // namespace kiv::home
