/*
 * Reads the system clock for stamps and the steady clock for intervals and deadlines, and converts
 * durations by clamping what would not fit.
 */
#include "base/os/clock.h"

#include <algorithm>
#include <thread>

#include "base/text/timefmt.h"

namespace kiv::os {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return os::now_ms(); }
  Instant instant() const override { return now(); }
};

}  // namespace

std::string Clock::now_rfc3339() const { return text::rfc3339_utc(now_secs()); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::uint64_t now_ms() { return to_ms(std::chrono::system_clock::now().time_since_epoch()); }

std::uint64_t now_secs() { return now_ms() / 1000; }

Instant now() { return std::chrono::steady_clock::now(); }

std::uint64_t to_ms(Duration duration) {
  // Rounds down: 1,999,999 ns is 1 ms.
  return std::chrono::floor<std::chrono::milliseconds>(std::max(duration, Duration{})).count();
}

Duration from_ms(std::uint64_t ms) {
  // Nanoseconds in 64 bits reach about 292 years; a larger count is cut to that before the
  // conversion multiplies it.
  return std::chrono::milliseconds(std::min(ms, to_ms(Duration::max())));
}

Duration Deadline::remaining() const {
  const Instant present = now();
  return at_ > present ? at_ - present : Duration{};
}

Instant Deadline::after(std::chrono::duration<double> from_now) {
  // Also keeps the addition below from overflowing.
  if (from_now >= std::chrono::years(100)) return Instant::max();
  if (from_now.count() <= 0) return now();
  // Rounded up to a whole nanosecond, so that the wait is not cut short.
  return now() + std::chrono::ceil<Duration>(from_now);
}

void sleep_for(Duration duration) { std::this_thread::sleep_for(duration); }

}  // namespace kiv::os
