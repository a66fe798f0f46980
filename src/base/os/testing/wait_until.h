#pragma once

#include "base/os/clock.h"

namespace kiv::os::testing {

// Long enough for a busy machine: a test waits this long only when it is about to fail.
inline constexpr std::chrono::seconds patience{20};

// ASSERT_TRUE(wait_until([&] { return os::exists(marker); }));
template <class Condition>
[[nodiscard]] bool wait_until(Condition condition, Deadline deadline = patience) {
  while (!condition()) {
    if (deadline.passed()) return false;
    sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kiv::os::testing
