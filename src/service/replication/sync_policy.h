// Which context branches a peer node may be sent, and may be asked for.
#pragma once

#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "core/trust/visibility.h"

namespace kiv::replication {

struct SyncPolicy {
  struct Subnet {
    SubnetName name;
    bool hide_new_endpoints = false;
  };

  std::vector<Subnet> subnets;  // Those that this node holds.
  trust::RosterStore roster;
  trust::VisibilityStore visibility;

  static SyncPolicy from(const trust::SubnetStore& subnets, trust::RosterStore roster,
                         trust::VisibilityStore visibility);
  // Files that do not read count as empty.
  static SyncPolicy load(const Home& home);

  // An endpoint's branch goes to a member of a subnet to which the endpoint syncs; a project's, to
  // a member of any subnet of ours. Nothing else ever goes.
  bool allows(std::string_view branch, std::string_view peer_node) const;
};

}  // namespace kiv::replication
