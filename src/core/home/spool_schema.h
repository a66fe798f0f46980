// The tables of a spool. For the spool's own files, and for tests that need a row no writer
// would make.
#pragma once

#include "base/os/file.h"
#include "base/os/path.h"
#include "base/sqlite/database.h"
#include "core/home/lent_databases.h"
#include "core/home/perch.h"

namespace kiv::home {

// Opens the perch's spool, creating or upgrading it if need be. A current one is only read. Each
// spool is given a number of its own as it is made, or first opened after an older version made
// it, by which a user of its rows tells it from one made again in its place (DatabaseFile).
Result<sqlite::Database> open_spool(const Perch& perch);
// The same, kept open between uses where the process keeps connections open.
Result<LentDatabase> lend_spool(const Perch& perch);
// For a caller that lends the one spool again and again: its file, as perch.spool_db() names it.
Result<LentDatabase> lend_spool(const Perch& perch, const Path& spool_db);
// The same, for a caller whose rows are in the file that spool_db named as it was lent before
// (lend_of).
Result<LentDatabase> lend_spool(const Perch& perch, const Path& spool_db,
                                const DatabaseFile& file_of);

}  // namespace kiv::home
