// Healthy connections come and go with every command, so the log gets their count, not their lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/os/clock.h"

namespace kiv::ipc {

// "wall_ms=<Unix time> mono_ms=<time since this process first asked>". `prefix` goes before both.
std::string log_stamp(std::string_view prefix = {});

// For any number of threads. The first count after a minute or more writes the summary.
class LifecycleLog {
 public:
  explicit LifecycleLog(const os::Clock& clock) : clock_(clock), since_(clock.instant()) {}
  static LifecycleLog& of_process();

  void count_start() { count(starts_); }
  void count_clean_close() { count(closes_); }

 private:
  void count(std::uint64_t& counter);

  const os::Clock& clock_;
  std::mutex mutex_;
  os::Instant since_;
  std::uint64_t starts_ = 0;
  std::uint64_t closes_ = 0;
};

}  // namespace kiv::ipc
