#include "core/home/lent_databases.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace kiv::home {
namespace {

// More than the daemon's busiest moments ask of one file at once, and of files in all.
constexpr std::size_t most_for_a_file = 2;
constexpr std::size_t most_in_all = 256;

std::atomic<bool> keeping{false};

struct Kept {
  sqlite::Database database;
  os::FileInfo identity;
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

  void give_back(const Path& file, sqlite::Database database, const os::FileInfo& identity) {
    const std::lock_guard lock(mutex_);
    std::vector<Kept>& connections = kept_[file];
    if (connections.size() >= most_for_a_file || count_ >= most_in_all) return;
    connections.push_back({std::move(database), identity});
    ++count_;
  }

 private:
  std::mutex mutex_;
  std::map<Path, std::vector<Kept>> kept_;
  std::size_t count_ = 0;
};

Shelf& shelf() {
  static auto* const kept = new Shelf;
  return *kept;
}

}  // namespace

void keep_connections_open() { keeping = true; }

LentDatabase::~LentDatabase() {
  if (identity_) shelf().give_back(file_, std::move(database_), *identity_);
}

Result<LentDatabase> lend(const Path& file, const std::function<Result<sqlite::Database>()>& open) {
  if (!keeping) return LentDatabase(file, KIV_TRY(open()), std::nullopt);
  if (const auto now = os::file_info(file)) {
    if (auto kept = shelf().take(file, *now)) return LentDatabase(file, *std::move(kept), *now);
  }
  sqlite::Database opened = KIV_TRY(open());
  const auto identity = os::file_info(file);
  return LentDatabase(file, std::move(opened), identity ? std::optional(*identity) : std::nullopt);
}

}  // namespace kiv::home
