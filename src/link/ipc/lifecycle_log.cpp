#include "link/ipc/lifecycle_log.h"

#include <utility>

#include "base/os/output.h"

namespace kiv::ipc {

std::string log_stamp(std::string_view prefix) {
  static const os::Instant anchor = os::now();
  return fmt::format("{0}wall_ms={1} {0}mono_ms={2}", prefix, os::now_ms(),
                     os::to_ms(os::now() - anchor));
}

LifecycleLog& LifecycleLog::of_process() {
  // Never destroyed: connections may still close while the process exits.
  static auto* const log = new LifecycleLog(os::system_clock());
  return *log;
}

void LifecycleLog::count(std::uint64_t& counter) {
  std::unique_lock lock(mutex_);
  ++counter;
  const os::Duration interval = clock_.instant() - since_;
  if (interval < std::chrono::minutes(1)) return;
  since_ += interval;
  const std::uint64_t starts = std::exchange(starts_, 0);
  const std::uint64_t closes = std::exchange(closes_, 0);
  lock.unlock();
  // The process's own line, even from a thread whose errors go to a caller: a daemon's thread that
  // serves a command sends them down the very connection whose write counted this.
  const os::ErrorCapturePause to_the_log;
  os::report("CONN_LIFECYCLE_SUMMARY: scope=broker-ipc {} interval_ms={} starts={} closes={}",
             log_stamp(), os::to_ms(interval), starts, closes);
}

}  // namespace kiv::ipc
