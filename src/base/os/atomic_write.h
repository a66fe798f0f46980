// Replacing a file so that readers see the old bytes or the new ones, never a part.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::os {

struct WriteOptions {
  // The bytes are on the disk before the file takes the target's place.
  bool durable = false;
  // Exactly these permission bits, from before the first byte is written. Otherwise 0666 cut by
  // the umask.
  std::optional<mode_t> mode;
  // When false an existing target stays, and the write fails with already_exists.
  bool replace = true;
  // Otherwise the target's directory must exist.
  bool create_parents = false;
  // For a record whose loss in a crash of the machine does no harm: readers still see the old bytes
  // or the new ones, but a file system that writes the new bytes to the disk before it lets them
  // replace a file is spared that work, and after a crash may show the file empty.
  bool may_be_lost = false;
  // For a file replaced often: the write takes an unnamed file made ahead in the target's folder
  // (see make_files_ahead), and so spares the moment it is waited for the making of a file.
  bool made_ahead = false;
};

// Writes "<name>.tmp.<pid>-<count>" beside the target and renames it. Any number of writers may
// race: the last rename wins. A failure leaves the target as it was, and no temporary file.
Result<> atomic_write(const Path& target, std::string_view bytes, const WriteOptions& options = {});

// Makes an unnamed file in each folder where a `made_ahead` write has used or missed one since,
// for the next write there, on a thread of its own: it returns at once. An unnamed file is never
// seen by a reader and leaves nothing behind when the process ends. Where the file system cannot
// make one, the writes there go as others do.
void make_files_ahead();

}  // namespace kiv::os
