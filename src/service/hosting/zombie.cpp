#include "service/hosting/zombie.h"

#include <algorithm>

#include "base/os/environment.h"
#include "base/os/process_identity.h"

namespace kiv::hosting {

bool session_is_zombie(std::optional<os::Pid> pid, bool has_adapter, std::uint64_t age_ms) {
  if (!pid) return false;
  if (!os::is_process_alive(*pid)) return true;
  return has_adapter && age_ms >= os::env_unsigned("KIV_SPAWN_CLIENT_GRACE_MS").value_or(30'000) &&
         std::ranges::none_of(os::process_descendants(*pid), os::is_process_alive);
}

}  // namespace kiv::hosting
