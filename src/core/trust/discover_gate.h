// Which of this node's endpoints each peer may learn of.
#pragma once

#include <optional>
#include <string_view>

#include "core/home/home.h"
#include "core/trust/access_store.h"
#include "core/trust/engine_room.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"

namespace kiv::trust {

// A snapshot: later changes to the stores take effect with the next load.
class DiscoverGate {
 public:
  // An unreadable access store is reported on standard error, and withholds all from every peer.
  static DiscoverGate load(const Home& home);

  // The engine room is disclosed only while it is online, and only to the nodes its record lists.
  bool discloses(std::string_view endpoint, std::string_view peer_node) const;

 private:
  DiscoverGate() = default;

  std::optional<AccessStore> access_;
  RosterStore roster_;
  SubnetStore subnets_;
  std::optional<NodeId> own_node_;
  std::optional<EngineRoom> online_engine_room_;
};

}  // namespace kiv::trust
