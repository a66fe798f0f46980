/*
 * Renames a damaged file and then its companions to one name stamped with the time, and reports it
 * once. The main file goes first, since its rename decides whether the rest happens at all.
 */
#include "base/os/set_aside.h"

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/output.h"

namespace kiv::os {

Result<Path> set_aside_damaged(const Path& file, std::string_view why,
                               std::initializer_list<std::string_view> companions) {
  const Path aside(fmt::format("{}.damaged-{}", file, now_ms()));
  if (const auto moved = rename_no_replace(file, aside); !moved) {
    // Leaves before touching the companions, which may by now belong to a new file, and reports
    // nothing.
    if (moved.error().kind == ErrorKind::not_found) return aside;
    return fail(moved.error());
  }
  for (const std::string_view suffix : companions) {
    const Path companion(fmt::format("{}{}", file, suffix));
    const auto moved = rename_no_replace(companion, Path(fmt::format("{}{}", aside, suffix)));
    // Without its own, the log of the old file would be read as the new one's.
    if (!moved && moved.error().kind != ErrorKind::not_found) {
      std::ignore = remove_file_if_present(companion);
    }
  }
  report("STORE_SET_ASIDE: {} was damaged ({}); it is set aside as {} and made anew", file, why,
         aside);
  return aside;
}

}  // namespace kiv::os
