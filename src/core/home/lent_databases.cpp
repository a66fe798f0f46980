#include "core/home/lent_databases.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "base/sqlite/opened_files.h"
#include "core/home/perch.h"

namespace kiv::home {
namespace {

using namespace std::chrono_literals;

// More than the daemon's busiest moments ask of one file at once. A connection holds three
// descriptors and its page cache, so those kept in all are bounded too, whatever the number of
// endpoints sent to: the one given back longest ago makes room, and one that nobody has taken for
// a while is closed.
constexpr std::size_t most_for_a_file = 2;
constexpr std::size_t most_in_all = 48;
constexpr os::Duration longest_unused = 60s;
// The page cache of each, 256 KiB. SQLite's own default, 2 MB, would let the connections kept grow
// to a hundred megabytes as their files grow; a spool's or an index's lookups touch a few pages.
constexpr std::string_view smaller_cache = "PRAGMA cache_size = -256";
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
  sqlite::Database database;
  os::FileInfo identity;
  os::Instant given_back;
};

class Shelf {
 public:
  std::optional<sqlite::Database> take(const Path& file, const os::FileInfo& now) {
    const std::lock_guard lock(mutex_);
    const auto found = kept_.find(file);
    if (found == kept_.end()) return std::nullopt;
    std::vector<Kept>& connections = found->second;
    std::optional<sqlite::Database> taken;
    for (auto at = connections.begin(); at != connections.end();) {
      // Those of a file that has gone are of no further use.
      if (!at->identity.is_same_file(now)) {
        at = connections.erase(at);
        --count_;
        continue;
      }
      if (!taken) {
        taken = std::move(at->database);
        at = connections.erase(at);
        --count_;
        continue;
      }
      ++at;
    }
    if (connections.empty()) kept_.erase(found);
    return taken;
  }

  // The connections that it closes are closed by the caller, outside the lock.
  std::vector<Kept> give_back(const Path& file, sqlite::Database database,
                              const os::FileInfo& identity) {
    const os::Instant now = os::now();
    const std::lock_guard lock(mutex_);
    std::vector<Kept> closed = take_unused_since(now - longest_unused);
    const auto found = kept_.find(file);
    if (found != kept_.end() && found->second.size() >= most_for_a_file) return closed;
    // No file's list is ever left empty, so the oldest is in one that remains.
    if (count_ >= most_in_all) closed.push_back(take_oldest());
    kept_[file].push_back({std::move(database), identity, now});
    ++count_;
    return closed;
  }

  // Closed by the caller, outside the lock.
  std::vector<Kept> take_all() {
    const std::lock_guard lock(mutex_);
    std::vector<Kept> taken;
    for (auto& [file, connections] : kept_) {
      for (Kept& kept : connections) taken.push_back(std::move(kept));
    }
    kept_.clear();
    count_ = 0;
    return taken;
  }

 private:
  std::vector<Kept> take_unused_since(os::Instant since) {
    std::vector<Kept> taken;
    for (auto file = kept_.begin(); file != kept_.end();) {
      std::erase_if(file->second, [&](Kept& kept) {
        if (kept.given_back >= since) return false;
        taken.push_back(std::move(kept));
        return true;
      });
      file = file->second.empty() ? kept_.erase(file) : std::next(file);
    }
    count_ -= taken.size();
    return taken;
  }

  Kept take_oldest() {
    auto oldest_file = kept_.begin();
    std::size_t oldest_at = 0;
    for (auto file = kept_.begin(); file != kept_.end(); ++file) {
      for (std::size_t at = 0; at < file->second.size(); ++at) {
        if (file->second[at].given_back < oldest_file->second[oldest_at].given_back) {
          oldest_file = file;
          oldest_at = at;
        }
      }
    }
    std::vector<Kept>& connections = oldest_file->second;
    Kept oldest = std::move(connections[oldest_at]);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(oldest_at));
    if (connections.empty()) kept_.erase(oldest_file);
    --count_;
    return oldest;
  }

  std::mutex mutex_;
  std::map<Path, std::vector<Kept>> kept_;
  std::size_t count_ = 0;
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

}  // namespace

void keep_connections_open() {
  sqlite::note_opened_files();
  keeping = true;
}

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

// One given back once no more are kept is closed.
LentDatabase::~LentDatabase() {
  if (!identity_ || !keeping) return;
  std::ignore = shelf().give_back(file_, std::move(database_), *identity_);
}

Result<LentDatabase> lend(const Path& file, const std::function<Result<sqlite::Database>()>& open) {
  if (!keeping) return LentDatabase(file, KIV_TRY(open()), std::nullopt);
  if (const auto now = os::file_info(file)) {
    if (auto kept = shelf().take(file, *now)) return LentDatabase(file, *std::move(kept), *now);
  }
  sqlite::Database opened = KIV_TRY(open());
  KIV_TRY(opened.execute(smaller_cache));
  const auto identity = os::file_info(file);
  return LentDatabase(file, std::move(opened), identity ? std::optional(*identity) : std::nullopt);
}

}  // namespace kiv::home
