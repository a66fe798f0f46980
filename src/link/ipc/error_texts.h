// The broker's refusals cross the socket as text alone, and callers tell some of them apart by a
// phrase. Whoever writes or looks for one of those phrases takes it from here.
#pragma once

#include <string_view>

#include "base/text/result.h"

namespace kiv::ipc {

namespace phrase {
inline constexpr std::string_view no_longer_held = "no longer held";
inline constexpr std::string_view unknown_command_kind = "unknown command kind";
inline constexpr std::string_view no_such_stream = "no such stream";
inline constexpr std::string_view subscriber_busy = "subscriber busy";
inline constexpr std::string_view replay_halted = "replay halted";
inline constexpr std::string_view lease_canceled = "lease canceled";
}  // namespace phrase

// The operation was applied, but by a broker that has since restarted.
inline bool is_no_longer_held(const Error& error) {
  return error.text.contains(phrase::no_longer_held);
}

}  // namespace kiv::ipc
