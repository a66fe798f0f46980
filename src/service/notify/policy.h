// What a node's trust stores say about notifications. Both policies are readings of one moment, and
// loading them never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "core/trust/roster.h"
#include "core/trust/visibility.h"

namespace kiv::notify {

// Who may be shown a subnet's notifications.
struct NotifSurfacePolicy {
  struct Subnet {
    SubnetName name;
    bool hide_new_endpoints = false;
  };

  std::vector<Subnet> subnets;  // In the order they were added.
  trust::VisibilityStore visibility;

  static NotifSurfacePolicy load(const Home& home);

  // Nobody is, in a subnet that this node does not hold.
  bool visible(std::string_view endpoint, std::string_view subnet) const;
};

// Whose notifications this node takes in.
struct NotifPolicy {
  std::vector<std::string> subnets;
  trust::RosterStore roster;

  static NotifPolicy load(const Home& home);

  // Whether the subnet is one of ours, and the sending node a member of it.
  bool admits(std::string_view subnet, std::string_view node) const;
};

}  // namespace kiv::notify
