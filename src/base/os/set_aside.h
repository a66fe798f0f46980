// A damaged file of a store that only remembers what can be learnt again, moved out of the way so
// that the store is made anew, and kept for whoever wants to see what it held.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::os {

// Renames `file` to "<file>.damaged-<Unix ms>", and each companion suffix of it (a database's
// "-wal" and "-shm") to the same name with that suffix, then says so on standard error in one
// STORE_SET_ASIDE line that names both and gives `why`. Gives the new name. A file that is gone
// already is no error: another process has set it aside first. The caller holds whatever lock
// keeps a second process from setting aside the new file made meanwhile.
Result<Path> set_aside_damaged(const Path& file, std::string_view why,
                               std::initializer_list<std::string_view> companions = {});

}  // namespace kiv::os
