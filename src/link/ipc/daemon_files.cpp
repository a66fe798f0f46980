#include "link/ipc/daemon_files.h"

#include "base/json/store.h"

namespace kiv::ipc {

Path daemon_pid_path(const Home& home) { return home / "daemon.pid"; }
Path effect_journal_path(const Home& home) { return home / "daemon-effects.log"; }
Path pump_heartbeat_path(const Home& home) { return home.identity_dir() / "pump-heartbeat.json"; }

std::optional<std::uint64_t> read_pump_heartbeat(const Home& home) {
  return json::load_if_readable<std::uint64_t>(pump_heartbeat_path(home));
}

}  // namespace kiv::ipc
