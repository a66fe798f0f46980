// Changes to the entries of folders as the kernel tells of them, for a cache that must never serve
// what has changed: a change is told before the call that made it returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/os/fd.h"
#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::os {

class FolderWatch {
 public:
  struct Change {
    int folder;        // As add() named it.
    std::string name;  // The entry that changed; empty for the folder itself.
    // The folder itself was removed or moved: it is no longer where add() found it.
    bool folder_gone;
    // Whether the entry is there once changed, where the change tells: true where it was made or
    // moved in, false where it was removed or moved away; none for a write to it, or where that
    // is not all that changed.
    std::optional<bool> there = std::nullopt;
  };

  static Result<FolderWatch> open();

  // Watches the entries of a folder, not those of its folders; the same folder gives the same
  // number. Fails for one that is not there.
  Result<int> add(const Path& folder);
  // Watches only which entries a folder holds: names made, removed or moved in it, and its own
  // end. Writes to its files, which may come many times a second, go untold.
  Result<int> add_entries(const Path& folder);
  // Watches which entries a folder holds and what is written to its files, not their closes nor
  // their attributes: for files that are read far more often than they are written.
  Result<int> add_contents(const Path& folder);
  // Watches a file itself, not a link, whichever of its names it is changed through: its changes
  // come with an empty name, and `folder_gone` once its last name is gone. Fails for one that is
  // not there.
  Result<int> add_file(const Path& file);

  // Stops watching what add() numbered. Its last change, the watch's own end, is still to take.
  Result<> remove(int number);

  // What changed since the last call, without waiting; none when changes were lost (too many came
  // at once, or the watch failed), after which anything may have changed.
  std::optional<std::vector<Change>> take();

  // Readable while there are changes to take.
  FdRef fd() const { return fd_; }

 private:
  explicit FolderWatch(Fd fd) : fd_(std::move(fd)) {}

  Fd fd_;
};

}  // namespace kiv::os
