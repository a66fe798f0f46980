// What lets a periodic job keep its rhythm when an update replaces the brain: its deadlines lie at
// anchor_ms + n * interval_ms.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::home {

// Why the brain was started.
enum class StartReason { cold, crash, update };
const json::Names<StartReason>& shape_of(json::For<StartReason>);

struct DeadlineAnchor {
  std::uint64_t anchor_ms = 0;
  std::uint64_t interval_ms = 0;

  bool operator==(const DeadlineAnchor&) const = default;

  // Anchors the job at `now_ms`, or after an update where it was before, and stores that. The
  // interval is always the caller's; 0 means five seconds.
  static Result<DeadlineAnchor> open(const Home& home, std::string_view name,
                                     std::uint64_t interval_ms, StartReason reason,
                                     std::uint64_t now_ms);
};
const json::Shape<DeadlineAnchor>& shape_of(json::For<DeadlineAnchor>);

}  // namespace kiv::home
