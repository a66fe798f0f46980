#include "service/harness/presence_file.h"

#include "base/json/json.h"
#include "base/os/atomic_write.h"

namespace kiv::harness {

Result<> record_presence(const Home& home, const PerchName& id, const os::Clock& clock) {
  return os::atomic_write(
      home / "presence.json",
      fmt::format(R"({{"last_active_endpoint":{},"ts":"{}"}})", json::quote(id), clock.now_secs()));
}

}  // namespace kiv::harness
