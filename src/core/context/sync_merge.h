// Merges a branch that was fetched from another node into ours, file by file. The version vectors
// of two copies decide between them; when they cannot, ours stays and theirs is kept as a conflict
// record. No text is ever merged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context/context_store.h"

namespace kiv::context {

// Files are named as in the incoming commit, and in its order.
struct ApplyReport {
  std::string branch;
  std::vector<std::string> updated;
  std::vector<std::string> kept_local;  // Also the incoming records that our file already covers.
  std::vector<std::string> conflicts;
  std::optional<std::string> merge_commit;  // None after a fast-forward, or with nothing new.
  bool created = false;                     // We had no such branch.

  bool operator==(const ApplyReport&) const = default;
};

// `fetched` is the tip that fetch_bundle gave. A file that the peer deleted goes in a fast-forward
// and stays in a merge. A file whose name is not safe is left out.
//
// Refuses, with nothing changed, a name that is no context branch (invalid_input) and a commit that
// holds anything but regular files (invalid_data). After any other failure, call it again.
Result<ApplyReport> apply_fetched(const ContextStore& store, const std::string& branch,
                                  const std::string& fetched);

}  // namespace kiv::context
