// Time: the clock that is passed to whatever stamps or ages things, and deadlines for waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kiv::os {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// Tests pass a testing::FakeClock. Any thread may read a clock.
class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since the Unix epoch; 0 before it. May jump either way.
  virtual std::uint64_t now_ms() const = 0;
  std::uint64_t now_secs() const { return now_ms() / 1000; }
  std::string now_rfc3339() const;

  // For measuring intervals: never goes back.
  virtual Instant instant() const = 0;
};

// The machine's clock, and its readings for short.
const Clock& system_clock();
std::uint64_t now_ms();
std::uint64_t now_secs();
Instant now();

// Whole milliseconds; 0 for a negative duration.
std::uint64_t to_ms(Duration duration);
// Saturates, so that a count from a file or a peer cannot overflow.
Duration from_ms(std::uint64_t ms);
// How long ago a stamp was made; 0 for one that lies ahead.
constexpr std::uint64_t age_ms(std::uint64_t stamp_ms, std::uint64_t at_ms) {
  return at_ms > stamp_ms ? at_ms - stamp_ms : 0;
}

// The moment at which a wait gives up. A duration converts to "that long from now": pass `2s` to
// bound one wait, or one Deadline to several waits to bound them together.
class Deadline {
 public:
  template <class Rep, class Period>
  Deadline(std::chrono::duration<Rep, Period> from_now)  // NOLINT(google-explicit-constructor)
      : at_(after(from_now)) {}
  Deadline(Instant at) : at_(at) {}  // NOLINT(google-explicit-constructor)
  static Deadline never() { return Instant::max(); }

  Instant at() const { return at_; }
  bool is_never() const { return at_ == Instant::max(); }
  bool passed() const { return now() >= at_; }
  Duration remaining() const;  // Zero once it has passed.

  auto operator<=>(const Deadline&) const = default;

 private:
  // In floating point, which no duration overflows.
  static Instant after(std::chrono::duration<double> from_now);

  Instant at_;
};

// For a pause that nothing could end early; otherwise see StopFlag::sleep.
void sleep_for(Duration duration);

}  // namespace kiv::os
