// The tables of a spool. For spool.cpp, and for tests that need a row no writer would make.
#pragma once

#include "base/os/path.h"
#include "base/sqlite/database.h"

namespace kiv::home {

// Opens the perch's spool, creating or upgrading it if need be. A current one is only read.
Result<sqlite::Database> open_spool_at(const Path& perch);

}  // namespace kiv::home
