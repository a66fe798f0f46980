/*
 * Appends one timestamped line per call to a log file, giving up quietly if a step fails.
 */
#include "core/home/breadcrumb.h"

#include <tuple>

#include "base/os/file.h"

namespace kiv::home {

void breadcrumb(const Home& home, std::string_view file_name, std::string_view line,
                const os::Clock& clock) {
  constexpr std::uint64_t full_size = 32 << 20;
  const Path file = home.logs_dir() / "obs" / file_name;
  if (!os::create_parent_directories(file)) return;
  // Checked before appending, so the last line may carry the file past the limit.
  if (const auto info = os::file_info(file); info && info->size >= full_size) return;
  std::ignore = os::append_file(file, fmt::format("t={} {}\n", clock.now_ms(), line));
}

}  // namespace kiv::home
