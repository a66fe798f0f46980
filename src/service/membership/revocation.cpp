/*
 * Revokes nodes in three steps: the rotations are scheduled, the nodes are tombstoned and evicted,
 * and the seeds are replaced if that is to happen now. The schedule is written first and its lock
 * held to the end, so a failure in a later step leaves the rotation on record as still due.
 */
#include "service/membership/revocation.h"

#include <tuple>

#include "core/trust/rotation.h"
#include "core/trust/subnet_store.h"

namespace kiv::membership {
namespace {

using trust::RotationPending;
using trust::SubnetStore;
using Schedule = json::Locked<RotationPending>;

constexpr std::uint64_t coalescing_window_ms = 3'600'000;

// The lock is kept, so that the brain does not carry out the same rotations meanwhile.
Result<Schedule> schedule_rotations(const Home& home, const Revocation& revocation,
                                    std::uint64_t deadline_ms) {
  const json::Store file = RotationPending::file(home);
  // Taken before the load, so that nobody else can write between the reading and the saving.
  os::FileLock lock = KIV_TRY(json::lock_store(file));
  RotationPending pending = KIV_TRY(RotationPending::load_checked(home));
  for (const auto& [subnet, nodes] : revocation.plan) pending.coalesce(subnet, nodes, deadline_ms);
  for (const auto& [subnet, replacement] : revocation.replacements) {
    pending.park_admin(subnet, replacement);
    // Parking may leave an earlier key in place, so the result is read back. Failing here comes
    // before the save, and the changes so far are in memory only.
    if (pending.parked_admin(subnet) != replacement) {
      return fail("another revoke has parked a different admin key for '{}' meanwhile", subnet);
    }
  }
  Schedule schedule(file, std::move(lock), std::move(pending));
  KIV_TRY(schedule.save());
  return schedule;
}

Result<Revoked> rotate_seeds(const Home& home, const RemovalPlan& plan, Schedule& schedule) {
  Revoked revoked;
  KIV_TRY(SubnetStore::update(home, [&](SubnetStore& store) {
    for (const auto& [subnet, nodes] : plan) {
      // Uses the key parked in the schedule, which schedule_rotations has checked against the
      // operator's replacement.
      const auto rotated = store.rotate_seed(subnet, schedule->parked_admin(subnet));
      (rotated ? revoked.rotated : revoked.unrotated).push_back(subnet);
    }
  }));
  // Only after the new seeds are stored, and only for the subnets that were rotated: the others
  // stay scheduled.
  for (const SubnetName& subnet : revoked.rotated) schedule->clear(subnet);
  std::ignore = schedule.save();
  return revoked;
}

}  // namespace

Result<Revoked> revoke(const Home& home, const Revocation& revocation, const os::Clock& clock) {
  // An immediate rotation is scheduled too, with a deadline of now.
  const std::uint64_t delay_ms = revocation.rotate_now ? 0 : coalescing_window_ms;
  auto schedule = schedule_rotations(home, revocation, clock.now_ms() + delay_ms);
  if (!schedule) return fail("rotation schedule: {} (nothing was changed)", schedule.error());

  if (const auto removed = remove_nodes(home, revocation.plan); !removed) {
    return fail("roster: {} (rotation schedule already written)", removed.error());
  }
  if (!revocation.rotate_now) return Revoked{};

  auto revoked = rotate_seeds(home, revocation.plan, *schedule);
  if (!revoked) return fail("seed rotation: {} (tombstones already written)", revoked.error());
  return revoked;
}

}  // namespace kiv::membership
