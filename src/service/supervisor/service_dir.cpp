#include "service/supervisor/service_dir.h"

#include <algorithm>

#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::supervisor {
namespace {

constexpr std::uint64_t tail_size = 4096;

Result<std::string> read_tail(const Path& path) {
  const os::Fd file = KIV_TRY(os::open_file(path));
  const std::uint64_t size = KIV_TRY(os::file_info(file)).size;
  return os::read_from(file, size - std::min(size, tail_size), tail_size);
}

std::optional<std::string> unless_blank(std::string_view bytes) {
  const std::string words = text::utf8_lossy(bytes);
  if (text::is_blank(words)) return std::nullopt;
  return std::string(text::trim(words));
}

}  // namespace

std::optional<std::string> ServiceDir::capture_tail() const {
  return unless_blank(read_tail(capture_file()).value_or(""));
}

std::optional<std::string> ServiceDir::advisory() const {
  return unless_blank(text::first_line(os::read_file(path_ / "status-advisory").value_or("")));
}

}  // namespace kiv::supervisor
