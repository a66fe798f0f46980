// How context branches travel between nodes: as git bundles. What a peer sent may be passed to
// these functions unchecked.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context/branch_store.h"

namespace kiv::context {

struct BundleRequest {
  std::string branch;
  std::optional<std::string> have;  // The tip that the requester holds.
};

// Bundles what the requester lacks, and names the branches in the order of the requests. What is
// no context branch of this store, or holds nothing new, is left out; when that is everything, no
// file is made.
Result<std::vector<std::string>> create_bundle(const BranchStore& store, const Path& bundle,
                                               std::span<const BundleRequest> requests);

// Stores the bundle's context branches under refs/kiv-sync, and gives the tip of each for
// apply_fetched. No local branch moves, and the bundle's other refs are passed over.
Result<std::map<std::string, std::string>> fetch_bundle(const BranchStore& store,
                                                        const Path& bundle);

}  // namespace kiv::context
