// Keeping one service running: launching it, watching it, and relaunching it until it is hopeless.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/os/stop_flag.h"
#include "core/adapter/manifest.h"
#include "core/home/home.h"
#include "service/supervisor/messages.h"

namespace kiv::supervisor {

struct SupervisionTuning {
  // The delay before a relaunch doubles with each crash.
  os::Duration backoff_base = std::chrono::seconds(1);
  os::Duration backoff_cap = std::chrono::seconds(60);
  // A shorter run is a quick exit. What a longer one printed until then is discarded.
  os::Duration startup_window = std::chrono::seconds(5);
  unsigned crash_limit = 6;          // Exits of any kind, in all.
  unsigned startup_fault_limit = 3;  // Quick exits in a row.
  os::Duration kill_wait = std::chrono::seconds(2);
};

struct DeclaredService {
  std::string option;
  Path adapter_dir;
  adapter::Service table;
};

struct LatchEntry {
  ServiceLatch latch = ServiceLatch::none;
  std::optional<std::string> detail;  // The service's last words, or why it could not be launched.
};

// Returns with a latch when the service is given up. It returns with none once `stop` has had the
// service killed, or when the service exits while `held`. The service's directory must exist.
LatchEntry supervise(const Home& home, const DeclaredService& service,
                     const SupervisionTuning& tuning, const os::StopFlag& stop,
                     const std::atomic<bool>& held);

}  // namespace kiv::supervisor
