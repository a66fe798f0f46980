// Paths that a process which lives long looks for again and again and mostly finds missing, such
// as a file that only some homes ever have. One found missing under a watch of its folder is taken
// as missing without a look until the kernel tells of a change to its name in that folder: the name
// made, moved in or removed there, or the folder's own end. Other names that come and go there
// leave it known missing. A path whose folder is missing is missing until that folder is made.
//
//   const os::MissingFiles::Look look = os::MissingFiles::before(path);
//   if (look.known_missing) return nothing;
//   auto text = os::read_file(path);
//   if (!text && text.error().kind == ErrorKind::not_found) os::MissingFiles::found_missing(look);
//
// Off until the process turns it on (the daemon does): a command that looks once would only pay
// for the watch.
#pragma once

#include <cstdint>
#include <string>

#include "base/os/path.h"

namespace kiv::os {

class MissingFiles {
 public:
  struct Look {
    Path path;
    bool known_missing = false;
    // Of the folder's entries as the watch found them before the look; 0 where none is watched.
    std::uint64_t entries = 0;
    // What a miss of the path is noted as: the path's text, or that of the first of its folders
    // that is missing.
    std::string missed;
  };

  // For the rest of the process. Any thread may call it.
  static void keep();

  // Before a look for `path`: whether it is known to be missing, and, where it is not, a watch of
  // its folder set ahead of the look, so that a name made from then on is told.
  static Look before(Path path);

  // The look that `look` came before found the path missing. Noted only where nothing of its name
  // has changed in its folder since the watch was set, as far as the changes kept of late tell.
  static void found_missing(const Look& look);
};

}  // namespace kiv::os
