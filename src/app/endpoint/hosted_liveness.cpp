#include "app/endpoint/hosted_liveness.h"

#include "core/home/session_process.h"
#include "link/ipc/daemon_control.h"

namespace kiv::endpoint {

void HostedLiveness::settle(home::PerchEntry& entry, const std::optional<home::InfoJson>& info) {
  if (!entry.alive || !info || info->status != home::Status::online || !info->is_controllable()) {
    return;
  }
  const home::Perch perch(home_, entry.id);
  if (home::recorded_session_may_run(perch) || daemon_holds_home()) return;
  entry.alive = false;
}

bool HostedLiveness::daemon_holds_home() {
  if (!daemon_holds_) daemon_holds_ = ipc::recorded_daemon(home_).has_value();
  return *daemon_holds_;
}

}  // namespace kiv::endpoint
