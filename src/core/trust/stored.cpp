#include "core/trust/stored.h"

#include <mutex>
#include <set>

#include "base/os/output.h"

namespace kiv::trust {

void report_unreadable_store(const Path& file, const Error& error) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  const std::string damage = error.text;
  {
    const std::lock_guard lock(mutex);
    if (!reported.insert(damage).second) return;
  }
  os::report("STORE_UNREADABLE:{}: {} — read as empty here; the file is left as it is", file,
             damage);
}

}  // namespace kiv::trust
