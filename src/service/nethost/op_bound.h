// No caller of the network host waits for a peer longer than this.
#pragma once

#include <chrono>

#include "base/text/result.h"
#include "base/text/timefmt.h"

namespace kiv::nethost {

inline constexpr std::chrono::seconds default_op_bound{10};

// Not of kind timed_out, which clients take for a fault of the broker's: it is one peer's failure,
// and they go on with others.
inline std::unexpected<Error> peer_overran(std::chrono::nanoseconds bound) {
  return fail(
      "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer "
      "error",
      text::format_duration(bound));
}

// Passes on the outcome of a wait that had `bound`, with an overrun worded as above.
template <class T>
Result<T> blame_peer_for_overrun(Result<T> outcome, std::chrono::nanoseconds bound) {
  if (outcome || outcome.error().kind != ErrorKind::timed_out) return outcome;
  return peer_overran(bound);
}

}  // namespace kiv::nethost
