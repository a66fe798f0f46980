// The seed rotations that revocations have scheduled: identity/rotation-pending.json.
//
// To carry one out, update the SubnetStore inside an update of this store. The locks are then
// always taken in that order, and a rotation is only cleared once its seed is on the disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/trust/stored.h"
#include "core/trust/subnet_seed.h"

namespace kiv::trust {

struct PendingRotation {
  std::uint64_t deadline_ms = 0;
  std::vector<std::string> revokees;  // Node keys, each once.
  // The admin seed that takes effect with the rotation.
  std::optional<std::string> pending_admin_hex;

  bool operator==(const PendingRotation&) const = default;
};

struct RotationPending : Stored<RotationPending> {
  static json::Store file(const Home& home);

  std::map<SubnetName, PendingRotation> subnets;

  // Schedules a rotation or adds to the subnet's pending one, whose deadline only comes forward.
  void coalesce(const SubnetName& subnet, const std::vector<std::string>& revokees,
                std::uint64_t deadline_ms);

  // The first seed parked stays. False when the subnet has no pending rotation.
  bool park_admin(const SubnetName& subnet, const SubnetSeed& admin_seed);
  std::optional<SubnetSeed> parked_admin(const SubnetName& subnet) const;

  // Those whose deadline has come, by name.
  std::vector<SubnetName> due_subnets(std::uint64_t now_ms) const;
  bool clear(const SubnetName& subnet) { return subnets.erase(subnet) > 0; }
};

const json::Shape<PendingRotation>& shape_of(json::For<PendingRotation>);
const json::Shape<RotationPending>& shape_of(json::For<RotationPending>);

}  // namespace kiv::trust
