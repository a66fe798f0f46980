/*
 * Stops serving a subnet, by marking it detached now or at each start, or by leaving it. Leaving
 * removes the seeds, then the roster's records, then the detachment and the registry, and the
 * first two steps each have their own fault, which tells a caller how far it got.
 */
#include "service/membership/serving.h"

#include <tuple>

#include "core/home/daemon_config.h"
#include "core/peer/forget.h"
#include "core/trust/attachment.h"
#include "core/trust/roster.h"

namespace kiv::membership {

using trust::AttachmentStore;
using trust::RosterStore;
using trust::SubnetStore;

Result<bool> set_detached(const Home& home, const SubnetName& subnet, bool detach) {
  return AttachmentStore::update(
      home, [&](AttachmentStore& store) { return store.set_detached(subnet, detach); });
}

Result<> set_detached_at_start(const Home& home, const SubnetName& subnet, bool detach) {
  return home::DaemonConfig::update(home, [&](home::DaemonConfig& config) {
    // Erased first in either case, so that detaching twice leaves the name in the list once.
    std::erase(config.detached_subnets, subnet.str());
    if (detach) config.detached_subnets.push_back(subnet.str());
  });
}

Result<std::size_t, ErrorOf<LeaveFault>> leave(const Home& home, const SubnetName& subnet) {
  const auto removed = SubnetStore::update(home, [&](SubnetStore& store) { store.remove(subnet); });
  if (!removed) return fail(LeaveFault::subnet_store, "{}", removed.error());

  const auto dropped = RosterStore::update(home, [&](RosterStore& roster) {
    const auto in_subnet = [&](const auto& record) { return record.subnet == subnet.str(); };
    std::erase_if(roster.tombstones, in_subnet);
    // Only members make up the count; the tombstones erased above do not.
    return std::erase_if(roster.members, in_subnet);
  });
  if (!dropped) return fail(LeaveFault::roster, "{}", dropped.error());

  // Keeps the mark from outliving the subnet. By now the seeds and roster are gone, so a failure
  // here does not fail the leaving.
  std::ignore = set_detached(home, subnet, false);
  peer::forget_subnet(home, subnet);
  return *dropped;
}

}  // namespace kiv::membership
