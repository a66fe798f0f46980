// Making this node the first member of a new subnet.
#pragma once

#include <optional>
#include <vector>

#include "core/trust/subnet_store.h"

namespace kiv::membership {

// A subnet that exists only in memory so far.
struct Minted {
  SubnetName name;
  trust::Mode mode = trust::Mode::open;
  trust::SubnetSeed member_seed = trust::mint_seed();
  trust::SubnetSeed admin_seed = trust::mint_seed();
};

struct Founded {
  // Why the access store did not take the subnet's mode. The subnet stands all the same.
  std::optional<Error> capture_error;
  std::vector<PerchName> adopted;  // The endpoints that had no home subnet, and now have this one.
};

// Adds it to the subnets that the node holds now. Fails with already_exists if the name is taken.
Result<Founded> save_minted(const Home& home, const Minted& subnet);

}  // namespace kiv::membership
