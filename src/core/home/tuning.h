// How every database of the home is set up for use by many processes at once.
#pragma once

#include <chrono>
#include <string>

#include "base/os/file_lock.h"
#include "base/os/path.h"
#include "base/sqlite/database.h"

namespace kiv::home {

// Called once for a connection that has waited some seconds for another process's lock, with the
// file's path. None is set at first; a command that would otherwise sit silent sets one.
using LockWaitNotice = void (*)(const std::string& file);
void set_lock_wait_notice(LockWaitNotice notice);
// The notice that a command prints on standard error.
void print_lock_wait(const std::string& file);

// How long a process waits for another's lock on a file of the home before it gives up:
// $KIV_REGISTRY_BUSY_TIMEOUT_MS, or 5 s.
std::chrono::milliseconds lock_patience();

// A lock on a file of the home, waited for as a database's is: the notice after some seconds, and
// after lock_patience() a failure of kind `timed_out` that names the file and the wait.
Result<os::FileLock> lock_patiently(const Path& file, os::LockOptions options = {});

// Sets the busy timeout, lock_patience(), with the notice after some seconds of a statement's
// wait, and asks for the write-ahead log, which outlives the connection: a file of the home is
// deleted together with its `-wal` and `-shm`.
Result<> tune_connection(sqlite::Database& database);

// Opens the file, whose directory must exist, and tunes the connection.
Result<sqlite::Database> open_tuned(const Path& file);

}  // namespace kiv::home
