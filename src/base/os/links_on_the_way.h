// The symbolic links that a path passes through, as the kernel follows them, and the folders that
// it looks names up in.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/os/acl.h"
#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::os {

struct LinkOnTheWay {
  Path link;  // As it is reached: within the targets of the links before it.
  uid_t owner = 0;
};

// A folder that a name of the path is looked up in: whoever may write to it could put another
// entry in that name's place.
struct FolderOnTheWay {
  Path folder;  // The real folder, every link before it followed.
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // The permission bits.
  // Its access list, which may let others write there too: read only where the group bits, which
  // show the list's mask, leave writing.
  Acl acl;
};

struct WayToPath {
  std::vector<LinkOnTheWay> links;
  // From "/" on, as the walk enters them. The path's last part is none of them.
  std::vector<FolderOnTheWay> folders;
};

// In the order they are met, those within each link's target included; a relative path starts at
// the current folder, whose own way is walked too. The walk stops at the first part that does not
// exist yet, and fails where the kernel would find too many links.
Result<WayToPath> way_to(const Path& path);
Result<std::vector<LinkOnTheWay>> links_on_the_way(const Path& path);

}  // namespace kiv::os
