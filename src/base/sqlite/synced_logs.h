// SQLite's own file system with one change: a connection that opens a write-ahead log whose folder
// is known to be synced since the log got its name does not sync that folder again.
//
// SQLite syncs the folder on a connection's first commit into a log that it opened, even when the
// log was there long before: one more wait on the disk for every process that writes once. Here a
// log that some connection has made, or found, is marked once its folder has been synced; a log
// without the mark is opened as SQLite always does. Where the file system keeps no marks, every
// log is.
#pragma once

namespace kiv::sqlite {

// The name to open databases with. Registered with SQLite on first use, and never unregistered.
const char* synced_logs_vfs();

}  // namespace kiv::sqlite
