// Times and durations as people read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kiv::text {

// Exact, in the largest of s, ms, µs and ns that gives at least one: 90s, 1.5s, 250ms, 0ns.
// A negative duration reads as 0.
std::string format_duration(std::chrono::nanoseconds duration);

// 2024-02-29T12:00:00Z.
std::string rfc3339_utc(std::uint64_t unix_seconds);

}  // namespace kiv::text
