/*
 * Draws rising numbers from a counter kept as decimal text in a file. Each method that changes it
 * takes the lock, reads, works out the new value, writes it durably and only then returns. `read`
 * and `persist` take no lock themselves, so a change needs the caller to hold it across both. The
 * value read is the larger of the file's and the last one this source or a copy wrote.
 */
#include "core/trust/epoch.h"

#include <algorithm>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/output.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::trust {
namespace {

std::string describe_damage(std::string_view content) {
  // Emptiness is tested first, since an empty text has no other character than NUL either and
  // would pass for a husk of 0 bytes.
  if (content.empty() || content.find_first_not_of('\0') != std::string_view::npos) {
    return "unparsable contents";
  }
  return fmt::format(
      "NUL husk ({} zero bytes) — a hard reset landed inside this file's rename-to-flush window",
      content.size());
}

// A file that cannot be read just now may well hold a good value, so that is an error and not 0.
Result<std::uint64_t> read_counter(const Path& file, std::uint64_t if_damaged) {
  const std::optional<std::string> content = KIV_TRY(os::read_file_if_present(file));
  // An absent file starts from 0 even when `if_damaged` is higher.
  if (!content) return 0;
  if (text::is_valid_utf8(*content)) {
    if (const auto value = text::parse_unsigned(text::trim(*content))) return *value;
  }
  if (if_damaged == 0) {
    os::report(
        "EPOCH_DEGRADE:{}: {} — counter reads 0 until the fleet-lease fast-forward repairs it",
        file, describe_damage(*content));
  } else {
    os::report("EPOCH_DEGRADE:{}: {} — counter goes on from {}", file, describe_damage(*content),
               if_damaged);
  }
  return if_damaged;
}

// The lock is a file of its own because a write replaces the counter file, and a lock on the old
// one would no longer keep others out.
Result<os::FileLock> lock_counter(const Path& file) {
  return os::FileLock::acquire(Path(file.native() + ".lock"), {.create_parents = true});
}

}  // namespace

// When the file cannot be read, this falls back to the last value written here, or 0 if there was
// none.
std::uint64_t EpochSource::current() const { return read().value_or(written_->load()); }

Result<std::uint64_t> EpochSource::next_epoch(std::uint64_t if_damaged) const {
  const os::FileLock lock = KIV_TRY(lock_counter(file_));
  const std::uint64_t counter = KIV_TRY(read(if_damaged));
  if (counter == UINT64_MAX) return fail("epoch counter overflowed u64");
  KIV_TRY(persist(counter + 1));
  return counter + 1;
}

Result<std::uint64_t> EpochSource::reserve(std::uint64_t count, std::uint64_t if_damaged) const {
  const os::FileLock lock = KIV_TRY(lock_counter(file_));
  const std::uint64_t counter = KIV_TRY(read(if_damaged));
  // Subtracting avoids the wrap that `counter + count` could have. From 10, a count of 5 stores 15
  // and returns 11, so the caller owns 11 to 15. With a count of 0 the value returned would not be
  // reserved.
  if (count == 0 || counter > UINT64_MAX - count) return fail("epoch counter overflowed u64");
  KIV_TRY(persist(counter + count));
  return counter + 1;
}

Result<bool> EpochSource::fast_forward_past(std::uint64_t seen) const {
  const os::FileLock lock = KIV_TRY(lock_counter(file_));
  const std::uint64_t counter = KIV_TRY(read());
  // An equal value still moves on: at 5, a seen 5 gives 6 and a seen 4 changes nothing. The
  // largest value has no successor, so the counter then stays there and later draws fail.
  if (seen < counter) return false;
  const std::uint64_t beyond = seen == UINT64_MAX ? seen : seen + 1;
  KIV_TRY(persist(beyond));
  os::report(
      "EPOCH_FAST_FORWARD:{}->{}: our fleet-replicated roster row holds lease {} — jumping past it "
      "so our own advertisements are admitted again",
      counter, beyond, seen);
  return true;
}

Result<std::uint64_t> EpochSource::read(std::uint64_t if_damaged) const {
  const std::uint64_t stored = KIV_TRY(read_counter(file_, if_damaged));
  return std::max(stored, written_->load());
}

Result<> EpochSource::persist(std::uint64_t value) const {
  // Memory follows the disk: if the write fails, `written_` keeps its old value and the number
  // does not count as drawn.
  KIV_TRY(os::atomic_write(file_, std::to_string(value), {.durable = true}));
  *written_ = value;
  return {};
}

}  // namespace kiv::trust
