#include "core/peer/rest_target.h"

namespace kiv::peer {

RestTarget select_rest_target(std::span<const RestCandidate> candidates, RestGoal goal) {
  std::vector<NodeId> at_target;
  std::vector<NodeId> elsewhere;
  for (const auto& [node, status] : candidates) {
    if (status == Status::offline) continue;
    (status == goal.target_status ? at_target : elsewhere).push_back(node);
  }
  if (at_target.empty() && elsewhere.empty()) return RestTarget::Unreachable{};

  const bool settled = goal.all_must_match ? elsewhere.empty() : !at_target.empty();
  if (settled) return RestTarget::Settled{std::move(at_target)};
  if (elsewhere.size() == 1) return RestTarget::Node{std::move(elsewhere.front())};
  return RestTarget::Ambiguous{std::move(elsewhere)};
}

}  // namespace kiv::peer
