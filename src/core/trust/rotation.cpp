/*
 * Keeps one pending seed rotation for each subnet. coalesce opens it or adds to it, and has to
 * come before park_admin, which only attaches an admin seed to a rotation that exists. due_subnets
 * then names those to carry out, and clearing an entry drops its parked seed with it.
 */
#include "core/trust/rotation.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/text/encoding.h"

namespace kiv::trust {

json::Store RotationPending::file(const Home& home) {
  // Readable and writable by the owner alone, since the file can hold admin seeds as plain hex.
  return {.path = home.rotation_pending_file(), .mode = 0600, .names_file = true};
}

void RotationPending::coalesce(const SubnetName& subnet, const std::vector<std::string>& revokees,
                               std::uint64_t deadline_ms) {
  // A new entry starts with the given deadline, as the default of 0 would win the min below. For
  // an existing one try_emplace changes nothing, and the earlier deadline stays: 5000 meets 8000
  // and remains 5000, or meets 3000 and becomes 3000.
  PendingRotation& pending =
      subnets.try_emplace(subnet, PendingRotation{.deadline_ms = deadline_ms}).first->second;
  pending.deadline_ms = std::min(pending.deadline_ms, deadline_ms);
  for (const std::string& node : revokees) {
    // Also drops repeats within `revokees` itself.
    if (std::ranges::count(pending.revokees, node) == 0) pending.revokees.push_back(node);
  }
}

bool RotationPending::park_admin(const SubnetName& subnet, const SubnetSeed& admin_seed) {
  const auto found = subnets.find(subnet);
  if (found == subnets.end()) return false;
  std::optional<std::string>& parked = found->second.pending_admin_hex;
  if (!parked) parked = text::hex_encode(admin_seed);
  return true;
}

std::optional<SubnetSeed> RotationPending::parked_admin(const SubnetName& subnet) const {
  const auto found = subnets.find(subnet);
  return found == subnets.end() ? std::nullopt : decode_seed(found->second.pending_admin_hex);
}

std::vector<SubnetName> RotationPending::due_subnets(std::uint64_t now_ms) const {
  std::vector<SubnetName> due;
  for (const auto& [subnet, pending] : subnets) {
    // A deadline equal to now is due.
    if (pending.deadline_ms <= now_ms) due.push_back(subnet);
  }
  return due;
}

const json::Shape<PendingRotation>& shape_of(json::For<PendingRotation>) {
  static const json::Shape<PendingRotation> shape{
      json::required("deadline_ms", &PendingRotation::deadline_ms),
      json::required("revokees", &PendingRotation::revokees),
      json::nullable("pending_admin_hex", &PendingRotation::pending_admin_hex),
  };
  return shape;
}

const json::Shape<RotationPending>& shape_of(json::For<RotationPending>) {
  static const json::Shape<RotationPending> shape{
      json::defaulted("subnets", &RotationPending::subnets),
  };
  return shape;
}

}  // namespace kiv::trust
