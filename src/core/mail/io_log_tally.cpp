#include "core/mail/io_log_tally.h"

#include <tuple>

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

}  // namespace

std::optional<Tally> recall_tally(const Path& log) {
  const std::string remembered = os::read_file(tally_file(log)).value_or("");
  const text::Pieces numbers = text::split(remembered, " ");
  const auto info = os::file_info(log);
  if (numbers.size() < 2 || !info) return std::nullopt;
  const Tally tally{.lines = text::parse_unsigned(numbers[0]).value_or(0),
                    .last_seq = text::parse_unsigned(numbers[1]).value_or(0)};
  return remembered.starts_with(tally_text(tally, *info)) ? std::optional(tally) : std::nullopt;
}

void remember_tally(const Path& log, const Tally& tally) {
  const auto info = os::file_info(log);
  const auto file = os::open_file(tally_file(log), O_WRONLY | O_CREAT);
  if (info && file) std::ignore = os::write_all(*file, tally_text(tally, *info));
}

}  // namespace kiv::mail::iolog
