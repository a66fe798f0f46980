// Which node a request to suspend or wake an endpoint goes to.
#pragma once

#include <span>
#include <vector>

#include "core/peer/instance.h"
#include "core/peer/one_of.h"

namespace kiv::peer {

struct RestCandidate {
  NodeId node;
  Status status;
};

struct RestGoal {
  Status target_status;
  bool all_must_match;  // Otherwise one live row in that state is enough.
};

inline constexpr RestGoal suspend_goal{.target_status = Status::suspended, .all_must_match = true};
inline constexpr RestGoal wake_goal{.target_status = Status::active, .all_must_match = false};

struct RestTargetKinds {
  // No row is live.
  struct Unreachable {};
  // The goal is met already, on these nodes.
  struct Settled {
    std::vector<NodeId> nodes;
  };
  struct Node {
    NodeId node;
  };
  struct Ambiguous {
    std::vector<NodeId> nodes;
  };

  using Variant = std::variant<Unreachable, Settled, Node, Ambiguous>;
};
using RestTarget = OneOf<RestTargetKinds>;

// Takes one candidate for each row of the endpoint. Lists keep their order.
RestTarget select_rest_target(std::span<const RestCandidate> candidates, RestGoal goal);

}  // namespace kiv::peer
