#include "base/sqlite/synced_logs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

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

// SQLite writes each frame of a log as two, its header and then its page, and the frames of a
// commit one after the other: a commit of four pages made eight writes. Here the frames are held
// until the page of the frame that ends the commit comes, and go to the file in one write: the
// same bytes in the same places, before SQLite syncs the log or tells other connections of the
// commit, and a failure is the failure of that last write, as SQLite's would be. Whatever else is
// asked of the log, or a write elsewhere, first writes what is held.
constexpr std::size_t frame_header_bytes = 24;
// Frames of a transaction that spills pages before its commit are written before they pass this:
// SQLite's own file system writes less than 128 KiB at once, and a frame of its largest pages,
// 64 KiB, fits.
constexpr std::size_t most_held_bytes = 96 << 10;
// Room for a commit of a few pages of 4 KiB, the usual.
constexpr std::size_t first_held_bytes = 32 << 10;

struct WholeFrames {
  sqlite3_file file;  // Its methods are frame_methods.
  std::vector<unsigned char> held;
  sqlite3_int64 held_at = 0;
  bool page_next = false;    // The last write held was a frame's header.
  bool ends_commit = false;  // That header's frame ends a commit: it gives the database's size.
  // The last that was asked of the log was the write of a commit's last frame: a sync asked for
  // now is that commit's own.
  bool commit_written = false;
};

thread_local bool commits_unsynced_on_this_thread = false;

// The file that SQLite's own file system opened lies past the holder, as it was laid out.
constexpr std::size_t inner_offset = (sizeof(WholeFrames) + 15) & ~std::size_t{15};

sqlite3_file* inner(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + inner_offset);
}
WholeFrames& frames(sqlite3_file* file) { return *reinterpret_cast<WholeFrames*>(file); }

int write_held(sqlite3_file* file) {
  WholeFrames& log = frames(file);
  log.page_next = false;
  if (log.held.empty()) return SQLITE_OK;
  sqlite3_file* const own = inner(file);
  const int status =
      own->pMethods->xWrite(own, log.held.data(), static_cast<int>(log.held.size()), log.held_at);
  // Given back at once: a process keeps hundreds of logs open, each written now and then.
  std::vector<unsigned char>().swap(log.held);
  return status;
}

int frame_write(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 at) {
  WholeFrames& log = frames(file);
  log.commit_written = false;
  const auto size = static_cast<std::size_t>(amount);
  if (!log.held.empty() && (at != log.held_at + static_cast<sqlite3_int64>(log.held.size()) ||
                            log.held.size() + size > most_held_bytes)) {
    if (const int status = write_held(file); status != SQLITE_OK) return status;
  }
  const bool is_page = log.page_next;
  const bool is_header = !is_page && size == frame_header_bytes;
  if (!is_page && !is_header) {
    if (const int status = write_held(file); status != SQLITE_OK) return status;
    sqlite3_file* const own = inner(file);
    return own->pMethods->xWrite(own, bytes, amount, at);
  }
  const auto* const from = static_cast<const unsigned char*>(bytes);
  try {
    if (log.held.empty()) {
      log.held_at = at;
      log.held.reserve(first_held_bytes);
    }
    log.held.insert(log.held.end(), from, from + size);
  } catch (const std::bad_alloc&) {  // Nothing may be thrown through SQLite: written as it comes.
    if (const int status = write_held(file); status != SQLITE_OK) return status;
    sqlite3_file* const own = inner(file);
    return own->pMethods->xWrite(own, bytes, amount, at);
  }
  log.page_next = is_header;
  if (is_header) {
    // Bytes 4 to 7: the database's size in pages after the commit, or 0 within a transaction.
    log.ends_commit = from[4] != 0 || from[5] != 0 || from[6] != 0 || from[7] != 0;
    return SQLITE_OK;
  }
  if (!log.ends_commit) return SQLITE_OK;
  const int status = write_held(file);
  log.commit_written = status == SQLITE_OK;
  return status;
}

int frame_close(sqlite3_file* file) {
  const int held = write_held(file);
  frames(file).~WholeFrames();
  sqlite3_file* const own = inner(file);
  const int closed = own->pMethods->xClose(own);
  return held != SQLITE_OK ? held : closed;
}

// The rest pass to the file opened, once what is held is written.
template <auto method, class... Arguments>
int after_held(sqlite3_file* file, Arguments... arguments) {
  if (const int status = write_held(file); status != SQLITE_OK) return status;
  sqlite3_file* const own = inner(file);
  return (own->pMethods->*method)(own, arguments...);
}

int frame_read(sqlite3_file* file, void* into, int amount, sqlite3_int64 at) {
  return after_held<&sqlite3_io_methods::xRead>(file, into, amount, at);
}
int frame_truncate(sqlite3_file* file, sqlite3_int64 size) {
  frames(file).commit_written = false;
  return after_held<&sqlite3_io_methods::xTruncate>(file, size);
}
// SQLite, set to sync each commit, syncs the log once its last frame is written, before it tells
// other connections of the commit; one set to sync at folds alone leaves that sync out, and makes
// every other (after the log's header as it starts again from the top, and before a fold) as the
// first does. Left out here, it is the one sync that the two differ by.
int frame_sync(sqlite3_file* file, int flags) {
  if (std::exchange(frames(file).commit_written, false) && commits_unsynced_on_this_thread) {
    return SQLITE_OK;
  }
  return after_held<&sqlite3_io_methods::xSync>(file, flags);
}
int frame_size(sqlite3_file* file, sqlite3_int64* size) {
  return after_held<&sqlite3_io_methods::xFileSize>(file, size);
}
int frame_lock(sqlite3_file* file, int level) {
  return after_held<&sqlite3_io_methods::xLock>(file, level);
}
int frame_unlock(sqlite3_file* file, int level) {
  return after_held<&sqlite3_io_methods::xUnlock>(file, level);
}
int frame_reserved(sqlite3_file* file, int* reserved) {
  return after_held<&sqlite3_io_methods::xCheckReservedLock>(file, reserved);
}
int frame_control(sqlite3_file* file, int operation, void* argument) {
  return after_held<&sqlite3_io_methods::xFileControl>(file, operation, argument);
}
int frame_sector(sqlite3_file* file) {
  sqlite3_file* const own = inner(file);
  return own->pMethods->xSectorSize(own);
}
int frame_traits(sqlite3_file* file) {
  sqlite3_file* const own = inner(file);
  return own->pMethods->xDeviceCharacteristics(own);
}

// Of a log only these are asked; the rest stay unset, as a file system of the first version's.
constexpr sqlite3_io_methods frame_methods = {
    .iVersion = 1,
    .xClose = frame_close,
    .xRead = frame_read,
    .xWrite = frame_write,
    .xTruncate = frame_truncate,
    .xSync = frame_sync,
    .xFileSize = frame_size,
    .xLock = frame_lock,
    .xUnlock = frame_unlock,
    .xCheckReservedLock = frame_reserved,
    .xFileControl = frame_control,
    .xSectorSize = frame_sector,
    .xDeviceCharacteristics = frame_traits,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int open_log(sqlite3_vfs* own, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_file* const opened = inner(file);
  const int status = own->xOpen(own, name, opened, flags, out_flags);
  if (opened->pMethods == nullptr) {
    file->pMethods = nullptr;
    return status;
  }
  new (file) WholeFrames{.file = {.pMethods = &frame_methods}};
  return status;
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
    return open_log(own, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
  }
  // A log that was there unmarked, or where marks cannot be kept, goes unmarked: every connection
  // that commits into it syncs the folder, as SQLite does. One made here is marked at once, even
  // by a connection that only reads, which happens once in the life of a log.
  const int status = open_log(own, name, file, flags, out_flags);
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
  vfs.szOsFile = static_cast<int>(inner_offset) + base()->szOsFile;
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

// The library counts every allocation and free under a lock of its own, for figures of its memory
// that nothing here asks for (a connection's cache is counted apart, and stays counted): a
// statement that commits makes some dozens of them.
bool count_no_allocations() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

sqlite3_vfs* registered() {
  static const bool configured[] = {allocate_cache_pages_one_by_one(), count_no_allocations()};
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

bool leave_commits_unsynced_on_this_thread(bool unsynced) {
  return std::exchange(commits_unsynced_on_this_thread, unsynced);
}

}  // namespace kiv::sqlite
