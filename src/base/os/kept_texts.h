// The texts of small files that a process reads again and again, kept until the kernel tells of a
// change to them.
#pragma once

#include <optional>
#include <string>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::os {

// Kept true by a FolderWatch on the file and on its folder, set before the file is read: it tells
// of a change before the call that made it returns, whichever process made it and through whichever
// name of the file, so no read after it is served the old text. The folder is looked at on every
// read, so a folder above it that is moved or replaced takes the kept texts with it. A file that is
// a link is never kept.
//
// Off until the process turns it on: one that reads each file once would only pay for the watch.
namespace kept_texts {

// From now on, for the rest of the process.
void keep();

// As read_file_if_present.
Result<std::optional<std::string>> read_if_present(const Path& file);

}  // namespace kept_texts
}  // namespace kiv::os
