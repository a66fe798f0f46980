// Suspends or wakes an endpoint on another node. Nothing is printed.
#pragma once

#include <string>
#include <string_view>

#include "core/home/home.h"

namespace kiv::remote {

struct WanRestOutcome {
  enum class Kind {
    // The owner was asked. A text is the peer's own.
    edge,  // "Active->Suspended"
    no_edge,
    no_reply,
    failed_at,
    // It was not, or not to the end.
    ambiguous,
    no_route,  // It is nowhere in view, or on this node.
    failed,
  };

  Kind kind;
  std::string text;
  std::string node;
};

// `event` is "suspend" or "wake".
WanRestOutcome wan_rest(const Home& home, std::string_view target, std::string_view event);

}  // namespace kiv::remote
