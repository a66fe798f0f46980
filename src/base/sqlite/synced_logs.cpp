#include "base/sqlite/synced_logs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>
#include <utility>

#include <sqlite3.h>

#include "base/os/fd.h"

namespace kiv::sqlite {
namespace {

// Set on a log, by whoever opened it by its name, after the folder was synced. A mark on a log
// that was since deleted is lost with it, so a log made again in its place has none.
constexpr const char* synced_mark = "user.kiv.folder-synced";

sqlite3_vfs* base() {
  static sqlite3_vfs* const found = sqlite3_vfs_find(nullptr);
  return found;
}

enum class Mark { present, absent, no_log };

// SQLite opens the log under a shared lock on the database, and deletes it only under an exclusive
// one, so the log looked at here is the one that it goes on to open.
Mark mark_on(const char* name) {
  if (::lgetxattr(name, synced_mark, nullptr, 0) >= 0) return Mark::present;
  return errno == ENOENT ? Mark::no_log : Mark::absent;
}

// Opened before the sync, the log is one that the synced folder names, or one that is gone.
void mark(const char* name) {
  const os::Fd log(::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  const auto folder_name = std::filesystem::path(name).parent_path();
  const os::Fd folder(
      ::open(folder_name.empty() ? "." : folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!log || !folder || ::fsync(folder.get()) != 0) return;
  ::fsetxattr(log.get(), synced_mark, "", 0, 0);
}

int open_file(sqlite3_vfs* /*self*/, const char* name, sqlite3_file* file, int flags,
              int* out_flags) {
  sqlite3_vfs* const own = base();
  if (name == nullptr || (flags & SQLITE_OPEN_WAL) == 0) {
    return own->xOpen(own, name, file, flags, out_flags);
  }
  // Without leave to create the file, SQLite does not sync its folder.
  const Mark found = mark_on(name);
  if (found == Mark::present) {
    return own->xOpen(own, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
  }
  // A log that was there unmarked, or where marks cannot be kept, goes unmarked: every connection
  // that commits into it syncs the folder, as SQLite does. One made here is marked at once, even
  // by a connection that only reads, which happens once in the life of a log.
  const int status = own->xOpen(own, name, file, flags, out_flags);
  if (status == SQLITE_OK && found == Mark::no_log) mark(name);
  return status;
}

int delete_file(sqlite3_vfs*, const char* name, int sync_folder) {
  return base()->xDelete(base(), name, sync_folder);
}
int access(sqlite3_vfs*, const char* name, int flags, int* result) {
  return base()->xAccess(base(), name, flags, result);
}
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base()->xFullPathname(base(), name, size, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return base()->xDlOpen(base(), name); }
void dl_error(sqlite3_vfs*, int size, char* out) { base()->xDlError(base(), size, out); }
void (*dl_sym(sqlite3_vfs*, void* library, const char* symbol))() {
  return base()->xDlSym(base(), library, symbol);
}
void dl_close(sqlite3_vfs*, void* library) { base()->xDlClose(base(), library); }
int randomness(sqlite3_vfs*, int size, char* out) { return base()->xRandomness(base(), size, out); }
thread_local Pacing pacing_of_this_thread;

int sleep(sqlite3_vfs*, int microseconds) {
  const Pacing& pacing = pacing_of_this_thread;
  if (pacing.pacer != nullptr) microseconds = pacing.pacer(pacing.state, microseconds);
  return microseconds > 0 ? base()->xSleep(base(), microseconds) : 0;
}
int current_time(sqlite3_vfs*, double* now) { return base()->xCurrentTime(base(), now); }
int last_error(sqlite3_vfs*, int size, char* out) {
  return base()->xGetLastError(base(), size, out);
}
int current_time_ms(sqlite3_vfs*, sqlite3_int64* now) {
  return base()->xCurrentTimeInt64(base(), now);
}

sqlite3_vfs made() {
  sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = base()->szOsFile;
  vfs.mxPathname = base()->mxPathname;
  vfs.zName = "kiv-synced-logs";
  vfs.xOpen = open_file;
  vfs.xDelete = delete_file;
  vfs.xAccess = access;
  vfs.xFullPathname = full_pathname;
  vfs.xDlOpen = dl_open;
  vfs.xDlError = dl_error;
  vfs.xDlSym = dl_sym;
  vfs.xDlClose = dl_close;
  vfs.xRandomness = randomness;
  vfs.xSleep = sleep;
  vfs.xCurrentTime = current_time;
  vfs.xGetLastError = last_error;
  vfs.xCurrentTimeInt64 = current_time_ms;
  return vfs;
}

// Each connection would otherwise start with a block for 20 pages of cache, every one of them
// touched as the block is carved up, though a process keeps its few small databases open for its
// whole life and reads a handful of pages from each. Pages are then allocated as they are cached.
// It must come before the library's first use, which looking up its own file system is.
bool allocate_cache_pages_one_by_one() {
  return sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
}

sqlite3_vfs* registered() {
  static const bool configured = allocate_cache_pages_one_by_one();
  std::ignore = configured;
  static sqlite3_vfs vfs = made();
  static const bool once = (sqlite3_vfs_register(&vfs, 0), true);
  std::ignore = once;
  return &vfs;
}

}  // namespace

const char* synced_logs_vfs() { return registered()->zName; }

Pacing pace_sleeps_of_this_thread(Pacing pacing) {
  return std::exchange(pacing_of_this_thread, pacing);
}

}  // namespace kiv::sqlite
