/*
 * Asks statx when a file, reached through any symbolic links, was created.
 */
#include "base/os/birth_time.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace kiv::os {

std::optional<std::uint64_t> birth_time_ms(const Path& path) {
  struct statx found{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &found) != 0) return std::nullopt;
  // The call can succeed without giving a birth time, which only the returned mask tells.
  if ((found.stx_mask & STATX_BTIME) == 0 || found.stx_btime.tv_sec <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(found.stx_btime.tv_sec) * 1000 +
         found.stx_btime.tv_nsec / 1'000'000;
}

}  // namespace kiv::os
