/*
 * Takes one reading of the trust stores and answers from it whether a peer may learn of an
 * endpoint. `discloses` asks in a fixed order: the engine room's own condition, then whether the
 * peer is this node, then the access rules.
 */
#include "core/trust/discover_gate.h"

#include <utility>

#include "base/os/output.h"
#include "core/trust/gate.h"

namespace kiv::trust {

DiscoverGate DiscoverGate::load(const Home& home) {
  DiscoverGate gate;
  if (Result<AccessStore> access = AccessStore::load_checked(home)) {
    gate.access_ = std::move(*access);
  } else {
    os::report(
        "ACCESS_STORE_DEGRADED withholding all {} advertisement: {} — repair or re-mint the store; "
        "peers keep their last-known rows until those decay",
        surface::discover, access.error());
  }
  gate.roster_ = RosterStore::load(home);
  gate.subnets_ = SubnetStore::load(home);
  gate.own_node_ = local_node_hex(home);
  if (posture_now(home) == EngineRoomPosture::online) {
    gate.online_engine_room_ = EngineRoom::load(home);
  }
  return gate;
}

bool DiscoverGate::discloses(std::string_view endpoint, std::string_view peer_node) const {
  // Stands before the own-node answer, so for the engine room even this node's own key has to be
  // on the list.
  if (endpoint == engine_room_id &&
      !(online_engine_room_ && online_engine_room_->advertises_to(peer_node))) {
    return false;
  }
  // An absent own key equals no peer. Without a readable access store, this is the one way left to
  // a yes.
  if (own_node_ == peer_node) return true;
  if (!access_) return false;
  const AccessQuery query{.target = endpoint,
                          .surface = surface::discover,
                          .sender_node = peer_node,
                          .sender_subnets = subnets_of(roster_, subnets_, peer_node)};
  return access_->decide(query).allowed;
}

}  // namespace kiv::trust
