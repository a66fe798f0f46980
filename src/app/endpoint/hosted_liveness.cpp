/*
 * Corrects `alive` in the list that it returns, for hosted sessions that have lost both their
 * process and their daemon.
 */
#include "app/endpoint/hosted_liveness.h"

#include <optional>

#include "core/home/session_process.h"
#include "link/ipc/daemon_control.h"

namespace kiv::endpoint {

std::vector<home::PerchRecord> listed_records(const Home& home) {
  std::vector<home::PerchRecord> records = home::enumerate_records(home);
  // Asked once, and only when a record needs it.
  std::optional<bool> daemon_holds_home;
  for (auto& [entry, info] : records) {
    // The session's process is checked before the daemon: one that may still run keeps its
    // endpoint alive, whether or not a daemon holds the home.
    if (!entry.alive || !info || info->status != home::Status::online || !info->is_controllable() ||
        home::recorded_session_may_run(home::Perch(home, entry.id))) {
      continue;
    }
    if (!daemon_holds_home) daemon_holds_home = ipc::recorded_daemon(home).has_value();
    if (!*daemon_holds_home) entry.alive = false;
  }
  return records;
}

}  // namespace kiv::endpoint
