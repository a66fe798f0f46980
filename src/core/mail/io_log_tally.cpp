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
// Each number in twenty digits, the most that one of 64 bits takes, led by zeros.
std::string tally_text(const Tally& tally, const os::FileInfo& log) {
  constexpr std::size_t digits = 20;
  const std::uint64_t numbers[] = {tally.lines, tally.last_seq, log.inode, log.size,
                                   log.modified_ns};
  std::string text(std::size(numbers) * (digits + 1), ' ');
  char* field = text.data();
  for (std::uint64_t number : numbers) {
    for (char* digit = field + digits; digit != field; number /= 10)
      *--digit = char('0' + number % 10);
    field += digits + 1;
  }
  text.back() = '\n';
  return text;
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

  std::optional<Recalled> recall(const Path& log, const os::FileInfo& info) {
    const std::lock_guard lock(mutex_);
    const auto found = tallies_.find(log.native());
    if (found == tallies_.end() || !is_same(found->second.log, info)) return std::nullopt;
    return Recalled{found->second.tally, found->second.open};
  }

  void remember(const Path& log, const os::FileInfo& info, const Tally& tally,
                std::shared_ptr<OpenLog> open) {
    const std::lock_guard lock(mutex_);
    if (tallies_.size() >= most) {  // Only a cache.
      tallies_.clear();
      opened_ = 0;
    }
    Kept& kept = tallies_[log.native()];
    if (kept.open) --opened_;
    // Two descriptors for each log kept open: as many as the logs that a daemon writes at once.
    if (opened_ >= most_open) open.reset();
    if (open) ++opened_;
    kept = Kept{info, tally, std::move(open)};
  }

 private:
  static constexpr std::size_t most = 1024;
  static constexpr std::size_t most_open = 64;

  struct Kept {
    os::FileInfo log;
    Tally tally;
    std::shared_ptr<OpenLog> open;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Kept> tallies_;
  std::size_t opened_ = 0;
};

}  // namespace

std::optional<Recalled> recall_tally(const Path& log) {
  const auto info = os::file_info(log);
  if (!info) return std::nullopt;
  if (auto kept = KeptTallies::shared().recall(log, *info)) return kept;
  const std::string remembered = os::read_file(tally_file(log)).value_or("");
  const text::Pieces numbers = text::split(remembered, " ");
  if (numbers.size() < 2) return std::nullopt;
  const Tally tally{.lines = text::parse_unsigned(numbers[0]).value_or(0),
                    .last_seq = text::parse_unsigned(numbers[1]).value_or(0)};
  if (!remembered.starts_with(tally_text(tally, *info))) return std::nullopt;
  return Recalled{tally, nullptr};
}

void remember_tally(const Path& log, const Tally& tally, std::shared_ptr<OpenLog> open) {
  // Of the file written through, where it is open still: a recall finds it at the path only while
  // it is the log there, which a perch renamed or made anew since is not.
  const auto info = open ? os::file_info(open->log) : os::file_info(log);
  if (!info) return;
  os::Fd opened;
  if (!open || !open->tally) {
    if (auto file = os::open_file(tally_file(log), O_WRONLY | O_CREAT)) opened = *std::move(file);
  }
  const int tally_fd = opened ? opened.get() : open ? open->tally.get() : -1;
  if (tally_fd >= 0) std::ignore = os::write_at(tally_fd, 0, tally_text(tally, *info));
  if (open && !open->tally) open->tally = std::move(opened);
  KeptTallies::shared().remember(log, *info, tally, std::move(open));
}

}  // namespace kiv::mail::iolog
