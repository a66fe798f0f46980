#pragma once

#include <atomic>
#include <cstdint>

#include "base/os/clock.h"

namespace kiv::os::testing {

// A clock that moves only when the test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}

  std::uint64_t now_ms() const override { return unix_ms_; }
  Instant instant() const override { return Instant(from_ms(uptime_ms_)); }

  void advance(Duration duration) {
    unix_ms_ += to_ms(duration);
    uptime_ms_ += to_ms(duration);
  }
  // Sets the wall clock alone, as an operator or a time server would.
  void set_ms(std::uint64_t unix_ms) { unix_ms_ = unix_ms; }

 private:
  std::atomic<std::uint64_t> unix_ms_;
  std::atomic<std::uint64_t> uptime_ms_ = 1'000'000;
};

}  // namespace kiv::os::testing
