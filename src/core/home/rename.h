// Giving a stopped endpoint's perch a new id.
#pragma once

#include <vector>

#include "core/home/home.h"

namespace kiv::home {

// Only `io` can leave the work half done: the nested perches that had not yet moved keep their
// old ids. A perch whose record could not take its new id stays where it was.
enum class RenameFailure {
  no_perch,
  exists,
  live,      // The endpoint, or one of its workers or its psyche.
  reserved,  // The new id has the shape of a worker's or a psyche's.
  io,
};
using RenameDirError = ErrorOf<RenameFailure>;

// Moves a top-level perch, renames the nested perches that bear its id, and rewrites their records.
// Gives the new ids, the endpoint's own first.
Result<std::vector<PerchName>, RenameDirError> rename_perch(const Home& home,
                                                            const PerchName& old_id,
                                                            const EndpointId& new_id);

}  // namespace kiv::home
