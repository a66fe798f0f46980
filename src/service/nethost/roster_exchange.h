// What a node gives and takes once a peer has proved its subnets: rows, tombstones and seeds.
#pragma once

#include <set>
#include <span>
#include <string>
#include <utility>

#include "core/trust/roster.h"
#include "link/pairing/seed_transfer.h"

namespace kiv::nethost {

// For one peer, which hears of the subnets that it proved with the current seed and is believed
// about those alone. A store that cannot be written is passed over: the next connection tries
// again.
class RosterExchange {
 public:
  RosterExchange(Home home, NodeId self, std::set<std::string> proven)
      : home_(std::move(home)), self_(std::move(self)), proven_(std::move(proven)) {}

  // Renews this node's own rows first. The address may be null.
  trust::RosterStore roster_snapshot(const json::Value& own_address) const;
  // Also fills the gaps in the address book.
  void roster_merge(trust::RosterStore received) const;
  // Those that are newer than the ones held.
  void adopt_seeds(std::span<const pairing::SeedPush> pushes) const;

 private:
  trust::RosterStore only_proven(trust::RosterStore rows) const;

  Home home_;
  NodeId self_;
  std::set<std::string> proven_;
};

}  // namespace kiv::nethost
