/*
 * Reports a damaged store file on standard error, once for each distinct error text in a process,
 * from whichever thread it comes.
 */
#include "core/trust/stored.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/os/output.h"

namespace kiv::trust {

void report_unreadable_store(const Path& file, const Error& error, bool kept) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  const std::string damage = error.text;
  {
    const std::lock_guard lock(mutex);
    // The text is remembered, not the path, so the same file is reported again if its error
    // changes.
    if (!reported.insert(damage).second) return;
  }
  // Most stores name the file already, and say that they leave it alone.
  const std::string named =
      damage.contains(file.string()) ? damage : fmt::format("{}: {}", file, damage);
  const std::string_view untouched =
      damage.contains("left as it is") ? "" : "; the file is left as it is";
  os::report("STORE_UNREADABLE: {} — {}{}", named,
             kept ? "what this process read from it before is kept" : "read as empty here",
             untouched);
}

}  // namespace kiv::trust
