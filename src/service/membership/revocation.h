// Removing nodes for good: they are tombstoned, and the seeds that they know are replaced.
#pragma once

#include <map>
#include <vector>

#include "base/os/clock.h"
#include "core/trust/subnet_seed.h"
#include "service/membership/removal.h"

namespace kiv::membership {

struct Revocation {
  RemovalPlan plan;
  // The next admin seed of each subnet that has admins, which the operator has captured.
  std::map<SubnetName, trust::SubnetSeed> replacements;
  // Otherwise within the hour, together with whatever else is revoked until then.
  bool rotate_now = false;
};

// Both are empty unless the rotation was to be now.
struct Revoked {
  std::vector<SubnetName> rotated;
  std::vector<SubnetName> unrotated;  // This node does not hold them.
};

// The text of a failure tells how far the writing got.
Result<Revoked> revoke(const Home& home, const Revocation& revocation, const os::Clock& clock);

}  // namespace kiv::membership
