// Connections that a process which lives long keeps open between uses, so that a use of one of the
// home's databases need not open it, tune it and read its schema again, nor rebuild the index of
// its log. Off until the process turns it on (the daemon does); a command opens afresh, and what
// either writes, and how it waits for the disk, is the same.
//
// A connection is lent to one user at a time, and taken again only while its file is the very one
// that it opened: a database deleted or replaced meanwhile is opened afresh.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "base/os/file.h"
#include "base/os/path.h"
#include "base/sqlite/database.h"
#include "core/home/database_file.h"
#include "core/home/home.h"

namespace kiv::home {

// At most this many connections are kept in all, those given back last.
inline constexpr std::size_t most_connections_kept = 200;
// The page cache of each, whatever the size of its file: some fifteen pages, more than a spool's or
// an index's lookups and inserts touch, since every query of a spool goes by an index. A page that
// is not cached is read again from the kernel's cache.
inline constexpr std::size_t most_cache_bytes_of_each = 64 * 1024;

// For the rest of the process. Any thread may call it, once. It also notes each database that the
// process opens from then on, for close_databases_at_end, and has their logs kept at close
// (sqlite::keep_logs_at_close) until then.
void keep_connections_open();
// Whether this process does so now.
bool keeps_connections_open();

// As a process that kept connections open ends: closes them, keeps none from now on, and folds the
// write-ahead log of each database that it opened, of each perch's spool and of the notifications,
// into the database's own file, removing the log where no other connection holds the file. So the
// rows of a stopped node are in its databases, whatever becomes of their logs meanwhile. Tells of
// each log that it could not fold, within a few seconds in all.
void close_databases_at_end(const Home& home);

class LentDatabase {
 public:
  LentDatabase(LentDatabase&& other) noexcept
      : file_(std::exchange(other.file_, Path())),
        database_(std::move(other.database_)),
        file_of_(std::exchange(other.file_of_, std::nullopt)),
        lazily_(other.lazily_) {}
  LentDatabase& operator=(LentDatabase&&) = delete;
  ~LentDatabase();

  sqlite::Database& operator*() { return database_; }
  sqlite::Database* operator->() { return &database_; }

  // Not given back: it is closed at its end, for a connection that a use has left unlike the
  // others.
  void discard() { file_of_.reset(); }
  // The file as it was when lent; none where it could not be told.
  const std::optional<DatabaseFile>& file() const { return file_of_; }

  // Commits from now until it is given back do not wait for the disk; it is given back waiting for
  // it again, however its use ends, or closed.
  Result<> write_lazily();

 private:
  friend Result<LentDatabase> lend(const Path&, const std::function<Result<sqlite::Database>()>&);
  friend Result<LentDatabase> lend_of(const Path&, const DatabaseFile&,
                                      const std::function<Result<sqlite::Database>()>&);
  LentDatabase(Path file, sqlite::Database database, std::optional<DatabaseFile> file_of)
      : file_(std::move(file)), database_(std::move(database)), file_of_(std::move(file_of)) {}

  Path file_;  // Empty once moved from.
  sqlite::Database database_;
  std::optional<DatabaseFile> file_of_;  // None when it is not given back.
  bool lazily_ = false;
};

// A connection to `file`, kept or made by `open`, which prepares it as every use of that file
// expects.
Result<LentDatabase> lend(const Path& file, const std::function<Result<sqlite::Database>()>& open);
// The same, for a user whose rows are in the file that `file` named when it was lent before
// (`file_of`), and that must not be written elsewhere: one kept for that very file is taken
// without a look at what the path names now, which costs a walk of the path's folders at each lend.
Result<LentDatabase> lend_of(const Path& file, const DatabaseFile& file_of,
                             const std::function<Result<sqlite::Database>()>& open);

}  // namespace kiv::home
