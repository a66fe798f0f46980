#include "core/home/lent_databases.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <ranges>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/os/clock.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "base/sqlite/opened_files.h"
#include "core/home/perch.h"

namespace kiv::home {
namespace {

using namespace std::chrono_literals;

// More than the daemon's busiest moments ask of one file at once. A connection holds three
// descriptors, its page cache and its prepared statements, so those kept in all are bounded too,
// whatever the number of endpoints sent to: the one given back longest ago makes room, and one that
// nobody has taken for a while is closed. The bound holds the spools of the couple of hundred
// endpoints that a busy node sends to in turn: opening one again reads and parses its schema, which
// costs a send more than all the rest of its work on the spool.
constexpr std::size_t most_for_a_file = 2;
constexpr os::Duration longest_unused = 60s;
// How long the fold of a log at the end waits for a command that reads or writes the database, and
// how long all the folds may take: a stop stays well within the time that `kiv node stop` waits
// for it, however many of the files a stopped command holds.
constexpr auto fold_patience = 2s;
constexpr auto all_folds_patience = 3s;
// A fold waits for the disk a few times, some ten milliseconds in all: those of a thousand spools
// share the time.
constexpr std::size_t most_folders = 8;

std::atomic<bool> keeping{false};

struct Kept {
  Path file;
  sqlite::Database database;
  DatabaseFile file_of;
  os::Instant given_back;
};

// Kept in the order in which they were given back, so that making room and closing those unused
// look at the oldest alone, and found by their file: neither grows with the number kept. A lend
// and its give-back make nothing anew: the connection goes out with the name that it was kept by,
// its file's place stays while it is out, and the place in the order is kept for the next.
class Shelf {
 public:
  // Those of the file that has gone are closed by the caller, outside the lock. Where `now` is the
  // file as a user saw it before, not as the path names it now, those of other files are left, and
  // one is taken only where the number given to its file at the making is `making` too: a
  // connection kept holds its file open, so one to a file of the same place on the disk as the
  // path's now is one to that file, but a file that was closed and deleted since the user saw it
  // may have left its place to a new one.
  std::optional<Kept> take(const Path& file, const os::FileInfo& now, std::vector<Kept>& gone,
                           std::optional<std::int32_t> making = std::nullopt) {
    const bool others_gone = !making;
    const std::lock_guard lock(mutex_);
    const auto found = by_file_.find(file.native());
    if (found == by_file_.end()) return std::nullopt;
    std::optional<Kept> taken;
    // The one given back last is taken: its page cache holds what the latest commit to the file
    // left, which a connection that has seen another commit since throws away whole as it begins
    // to read.
    std::vector<Age::iterator>& connections = found->second;
    for (std::size_t at = connections.size(); at-- > 0;) {
      const Age::iterator kept = connections[at];
      // Those of a file that has gone are of no further use.
      const bool same =
          kept->file_of.identity.is_same_file(now) && (!making || kept->file_of.making == *making);
      if ((same && taken) || (!same && !others_gone)) continue;
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(at));
      if (same) {
        taken.emplace(unshelve(kept));
      } else {
        gone.push_back(unshelve(kept));
      }
    }
    if (!taken && connections.empty()) by_file_.erase(found);
    return taken;
  }

  // The connections that it closes are closed by the caller, outside the lock.
  std::vector<Kept> give_back(Kept kept) {
    const std::lock_guard lock(mutex_);
    std::vector<Kept> closed;
    while (!by_age_.empty() && by_age_.front().given_back < kept.given_back - longest_unused) {
      closed.push_back(forget(by_age_.begin()));
    }
    std::vector<Age::iterator>* connections = &by_file_[kept.file.native()];
    if (connections->size() >= most_for_a_file) {
      closed.push_back(std::move(kept));
      return closed;
    }
    if (by_age_.size() >= most_connections_kept) {
      closed.push_back(forget(by_age_.begin()));
      // The one forgotten may have been the last of this file's, and its place gone with it.
      connections = &by_file_[kept.file.native()];
    }
    if (spare_.empty()) {
      by_age_.push_back(std::move(kept));
    } else {
      spare_.front() = std::move(kept);
      by_age_.splice(by_age_.end(), spare_, spare_.begin());
    }
    connections->push_back(std::prev(by_age_.end()));
    return closed;
  }

  // A connection taken that is not given back leaves its file's place, if that holds no other.
  void not_given_back(const Path& file) {
    const std::lock_guard lock(mutex_);
    const auto found = by_file_.find(file.native());
    if (found != by_file_.end() && found->second.empty()) by_file_.erase(found);
  }

  // Closed by the caller, outside the lock.
  std::vector<Kept> take_all() {
    const std::lock_guard lock(mutex_);
    std::vector<Kept> taken;
    while (!by_age_.empty()) taken.push_back(forget(by_age_.begin()));
    by_file_.clear();
    spare_.clear();
    return taken;
  }

 private:
  using Age = std::list<Kept>;
  // Places in the order kept for the next give-back: as many as may be out at once, about.
  static constexpr std::size_t most_spare = 8;

  // Out of the order, its file's place left as it is.
  Kept unshelve(Age::iterator kept) {
    Kept taken = std::move(*kept);
    if (spare_.size() < most_spare) {
      spare_.splice(spare_.begin(), by_age_, kept);
    } else {
      by_age_.erase(kept);
    }
    return taken;
  }

  Kept forget(Age::iterator kept) {
    const auto found = by_file_.find(kept->file.native());
    std::erase(found->second, kept);
    if (found->second.empty()) by_file_.erase(found);
    return unshelve(kept);
  }

  std::mutex mutex_;
  Age by_age_;  // The one given back longest ago first.
  Age spare_;   // Each moved from.
  // By the path's text: a comparison of paths goes by their parts, and costs a send more.
  std::unordered_map<std::string, std::vector<Age::iterator>> by_file_;
};

Shelf& shelf() {
  static auto* const kept = new Shelf;
  return *kept;
}

void fold(const Path& file, const os::Deadline& all_folded) {
  // Once the time is spent, a file is folded only if nobody holds it up.
  const auto patience = std::min<os::Duration>(fold_patience, all_folded.remaining());
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(patience);
  if (const Result<> folded = sqlite::Database::fold_log(file, waited); !folded) {
    os::report("DATABASE_LOG_UNFOLDED: {} — its newest rows may be in its log alone",
               folded.error());
  }
}

void fold_all(const std::vector<Path>& files) {
  const os::Deadline all_folded = all_folds_patience;
  std::atomic<std::size_t> next = 0;
  const auto fold_some = [&] {
    for (std::size_t at = next++; at < files.size(); at = next++) fold(files[at], all_folded);
  };
  std::vector<os::Thread> folders;  // Joined before what they use goes.
  for (std::size_t more = 1; more < std::min(files.size(), most_folders); ++more) {
    Result<os::Thread> started = os::Thread::start("database-fold", fold_some);
    if (!started) break;  // Those that started, and this thread, fold the rest.
    folders.push_back(*std::move(started));
  }
  fold_some();
}

// A log found long in a commit is folded once the commit's user is answered, on a connection that
// is kept for the file: one opened for the fold alone reads and parses the file's schema first,
// which costs more than the fold's own work but its waits for the disk. Only one that nobody holds
// is taken; the fold is passive, as it would be on a connection of its own.
bool fold_on_kept(const std::string& name) {
  if (!keeping) return false;
  const Path file(name);
  const auto identity = os::file_info(file);
  if (!identity) return false;
  std::vector<Kept> gone;
  std::optional<Kept> kept = shelf().take(file, *identity, gone);
  if (!kept) return false;
  const bool folded = kept->database.execute("PRAGMA wal_checkpoint").has_value();
  if (folded && !kept->database.in_transaction()) {
    kept->given_back = os::now();
    std::ignore = shelf().give_back(*std::move(kept));
  } else {
    shelf().not_given_back(file);
  }
  return folded;
}

}  // namespace

void keep_connections_open() {
  sqlite::fold_later_on(fold_on_kept);
  sqlite::note_opened_files();
  // The logs stay between uses, as the connections do; they are folded in as the process ends.
  sqlite::keep_logs_at_close();
  keeping = true;
}

bool keeps_connections_open() { return keeping; }

void close_databases_at_end(const Home& home) {
  keeping = false;
  std::ignore = shelf().take_all();
  const std::vector<Path> opened = sqlite::opened_files();
  std::set<Path> files(opened.begin(), opened.end());
  // The brain, which has been killed by now, writes the notifications, which the daemon may never
  // have opened itself.
  files.insert(home.notifs_file());
  for (const PerchName& id : list_self_perch_ids(home)) files.insert(Perch(home, id).spool_db());
  fold_all({files.begin(), files.end()});
}

Result<> LentDatabase::write_lazily() {
  lazily_ = true;
  return database_.write_lazily();
}

// One given back once no more are kept is closed, and so is one that its use left otherwise than
// every use expects it: in a transaction (closing it rolls that back), or not waiting for the disk.
LentDatabase::~LentDatabase() {
  if (file_.empty() || !keeping) return;  // Moved from, or not to be kept.
  if (!file_of_ || database_.in_transaction() || (lazily_ && !database_.write_waiting())) {
    shelf().not_given_back(file_);
    return;
  }
  std::ignore = shelf().give_back({.file = std::move(file_),
                                   .database = std::move(database_),
                                   .file_of = *file_of_,
                                   .given_back = os::now()});
}

Result<LentDatabase> lend(const Path& file, const std::function<Result<sqlite::Database>()>& open) {
  if (!keeping) return LentDatabase(file, KIV_TRY(open()), std::nullopt);
  const auto before = os::file_info(file);
  if (before) {
    std::vector<Kept> gone;
    if (auto kept = shelf().take(file, *before, gone)) {
      return LentDatabase(std::move(kept->file), std::move(kept->database),
                          DatabaseFile{*before, kept->file_of.making});
    }
  }
  sqlite::Database opened = KIV_TRY(open());
  // SQLite's own page cache, 2 MB, would let the connections kept grow to hundreds of megabytes as
  // their files grow, and one of 256 KiB to 53 MB.
  KIV_TRY(opened.execute(fmt::format("PRAGMA cache_size = -{}", most_cache_bytes_of_each / 1024)));
  // Kept open, it commits into its log again and again: a log that grows with each would have each
  // commit wait for the file's new size on the disk as well. What cannot be given room grows.
  std::ignore = opened.make_room_in_log();
  // Read once for the connection's life: what the file was given as it was made stays.
  const auto making = KIV_TRY(opened.value<std::int32_t>("PRAGMA application_id"));
  // One that the path named before it was opened and names no longer may not be the file opened:
  // kept, its connection would be taken for the path's new file, and write where nobody reads.
  const auto identity = os::file_info(file);
  if (!identity || (before && !before->is_same_file(*identity))) {
    return LentDatabase(file, std::move(opened), std::nullopt);
  }
  return LentDatabase(file, std::move(opened), DatabaseFile{*identity, making});
}

// Where none of that very file is kept, as any lend: the user tells by file() whether the path
// still names the file that it saw.
Result<LentDatabase> lend_of(const Path& file, const DatabaseFile& file_of,
                             const std::function<Result<sqlite::Database>()>& open) {
  if (keeping) {
    std::vector<Kept> gone;
    if (auto kept = shelf().take(file, file_of.identity, gone, file_of.making)) {
      return LentDatabase(std::move(kept->file), std::move(kept->database), file_of);
    }
  }
  return lend(file, open);
}

}  // namespace kiv::home
