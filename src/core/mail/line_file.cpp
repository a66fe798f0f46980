/*
 * Splits, appends to and trims line logs; trimming counts lines as raw_lines does, so a torn last
 * line counts too.
 */
#include "core/mail/line_file.h"

#include "base/os/atomic_write.h"

namespace kiv::mail {

text::Pieces raw_lines(std::string_view content) {
  text::Pieces lines = text::split(content, "\n");
  // Text that ends in a line feed splits with an empty last piece, which is no line.
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

Result<> append_lines(const Path& file, std::string_view lines) {
  const os::Fd log = KIV_TRY(os::open_file(file, O_RDWR | O_CREAT | O_APPEND));
  return append_lines(log, lines);
}

Result<> append_lines(os::FdRef log, std::string_view lines) {
  const std::uint64_t size = KIV_TRY(os::file_info(log)).size;
  // If the last byte cannot be read, the file counts as whole and the append goes ahead.
  const bool torn = size > 0 && os::read_from(log, size - 1, 1).value_or("\n") != "\n";
  return torn ? os::write_all(log, fmt::format("\n{}", lines)) : os::write_all(log, lines);
}

Result<> append_after_whole_line(const Path& file, std::string_view lines) {
  const os::Fd log = KIV_TRY(os::open_file(file, O_RDWR | O_CREAT | O_APPEND));
  return os::write_all(log, lines);
}

Result<> keep_newest_lines(const Path& file, std::size_t count) {
  const std::string content = KIV_TRY(os::read_file(file));
  const text::Pieces lines = raw_lines(content);
  if (lines.size() <= count) return {};
  // The pieces point into content, so the tail is kept byte for byte: of 5 lines with a count of
  // 2, from lines[3] on.
  const char* const first_kept = lines[lines.size() - count].data();
  return os::atomic_write(file, {first_kept, content.data() + content.size()});
}

}  // namespace kiv::mail
