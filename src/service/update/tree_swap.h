// Replaces the files of an installed tree with those of a new tree beside it, touching only the
// files whose content differs, and undoing every replacement when one fails. Files found only in
// the installed tree are kept.
#pragma once

#include <vector>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::update {

struct PlannedSwap {
  Path rel;
  Path source;
  Path target;  // May not exist yet.
};

// Sorted by `rel`, but for the manifest at the root, which comes last. A symbolic link in the new
// tree is refused unless it leads to a file or directory of that tree, so that a tree cannot bring
// in the user's other files; anything but files, directories and such links is refused too.
Result<std::vector<PlannedSwap>> plan_tree_swap(const Path& new_root, const Path& installed_root);

// The new copies and the displaced files wait in a working directory beside the installed root,
// never under a name of either tree.
Result<> apply_tree_swap(const std::vector<PlannedSwap>& plan, const Path& installed_root);

}  // namespace kiv::update
