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

// SQLite pauses of its own accord while it waits for a process that rebuilds a log's index, some
// ten seconds in all, without asking the busy handler. While a thread has a pacer set, each such
// pause of a database that it opened with synced_logs_vfs() lasts as many microseconds as the
// pacer gives back for the pause wanted: none, once the thread's wait is over. A null one clears
// it. Gives the pacer that it replaces, to be set again after.
struct Pacing {
  int (*pacer)(void* state, int microseconds) noexcept = nullptr;
  void* state = nullptr;
};
Pacing pace_sleeps_of_this_thread(Pacing pacing);

// While it is set for a thread, a commit that the thread makes into a log of a database opened
// with synced_logs_vfs() does not wait for the disk: the sync of the log that SQLite asks for
// straight after the commit's last frame is left out, and every other sync is made. So a
// connection that SQLite has syncing every commit writes as one set to sync only as it folds its
// log in, and can be switched between the two from one commit to the next without SQLite having
// to be told. Gives what it replaces, to be set again after.
bool leave_commits_unsynced_on_this_thread(bool unsynced);

}  // namespace kiv::sqlite
