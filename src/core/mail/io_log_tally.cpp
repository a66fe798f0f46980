#include "core/mail/io_log_tally.h"

#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/split.h"

namespace kiv::mail::iolog {
namespace {

Path tally_file(const Path& log) { return log.parent_path() / ".io-events.tally"; }

// Always of one length, so that it can be written over the last in place. Truncating or renaming
// would make some file systems start a write to the disk with every event.
std::string tally_text(const Tally& tally, const os::FileInfo& log) {
  return fmt::format("{:020} {:020} {:020} {:020} {:020}\n", tally.lines, tally.last_seq, log.inode,
                     log.size, log.modified_ns);
}

bool is_same(const os::FileInfo& kept, const os::FileInfo& now) {
  return kept.is_same_file(now) && kept.size == now.size && kept.modified_ns == now.modified_ns;
}

// What this process last wrote to each log. Other processes append too, and any append of theirs
// changes the log's size; a trim replaces the log.
class KeptTallies {
 public:
  static KeptTallies& shared() {
    static auto* const kept = new KeptTallies;
    return *kept;
  }

  std::optional<Tally> recall(const Path& log, const os::FileInfo& info) {
    const std::lock_guard lock(mutex_);
    const auto found = tallies_.find(log.native());
    if (found == tallies_.end() || !is_same(found->second.log, info)) return std::nullopt;
    return found->second.tally;
  }

  void remember(const Path& log, const os::FileInfo& info, const Tally& tally) {
    const std::lock_guard lock(mutex_);
    if (tallies_.size() >= most) tallies_.clear();  // Only a cache.
    tallies_.insert_or_assign(log.native(), Kept{info, tally});
  }

 private:
  static constexpr std::size_t most = 1024;

  struct Kept {
    os::FileInfo log;
    Tally tally;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Kept> tallies_;
};

}  // namespace

std::optional<Tally> recall_tally(const Path& log) {
  const auto info = os::file_info(log);
  if (!info) return std::nullopt;
  if (auto kept = KeptTallies::shared().recall(log, *info)) return kept;
  const std::string remembered = os::read_file(tally_file(log)).value_or("");
  const text::Pieces numbers = text::split(remembered, " ");
  if (numbers.size() < 2) return std::nullopt;
  const Tally tally{.lines = text::parse_unsigned(numbers[0]).value_or(0),
                    .last_seq = text::parse_unsigned(numbers[1]).value_or(0)};
  return remembered.starts_with(tally_text(tally, *info)) ? std::optional(tally) : std::nullopt;
}

void remember_tally(const Path& log, const Tally& tally) {
  const auto info = os::file_info(log);
  const auto file = os::open_file(tally_file(log), O_WRONLY | O_CREAT);
  if (!info) return;
  KeptTallies::shared().remember(log, *info, tally);
  if (file) std::ignore = os::write_all(*file, tally_text(tally, *info));
}

}  // namespace kiv::mail::iolog
