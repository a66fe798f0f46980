#include "service/nethost/roster_exchange.h"

#include <tuple>

#include "core/trust/roster_upkeep.h"
#include "core/trust/subnet_store.h"
#include "service/nethost/own_row.h"

namespace kiv::nethost {

using trust::RosterStore;

RosterStore RosterExchange::roster_snapshot(const json::Value& own_address) const {
  trust::RosterEntry own = own_row(home_, self_);
  if (!own_address.is_null()) own.address = own_address;
  const auto renew = [&](RosterStore& roster) {
    own.lease_epoch = trust::heal_self_lease(roster, self_, trust::EpochSource::load(home_));
    for (const std::string& subnet : proven_) {
      own.subnet = subnet;
      roster.upsert_self(own);
    }
    return only_proven(roster);
  };
  if (auto saved = RosterStore::update(home_, renew)) return *std::move(saved);
  RosterStore unsaved = RosterStore::load(home_);
  return renew(unsaved);
}

void RosterExchange::roster_merge(RosterStore received) const {
  const RosterStore rows = only_proven(std::move(received));
  std::ignore = RosterStore::update(home_, [&](RosterStore& roster) {
    for (const trust::RosterEntry& entry : rows.members) roster.merge_entry(entry);
    for (const auto& [node, subnet, stamp] : rows.tombstones) roster.tombstone(subnet, node, stamp);
  });
  std::ignore = trust::PeerAddrStore::update(home_, [&](trust::PeerAddrStore& book) {
    trust::reconcile_peeraddrs(book, self_, rows.members, trust::failed_addrs());
  });
}

// In one step, so that a crash cannot part a new member seed from its admin seed.
void RosterExchange::adopt_seeds(std::span<const pairing::SeedPush> pushes) const {
  if (pushes.empty()) return;
  std::ignore = trust::SubnetStore::update(home_, [&](trust::SubnetStore& store) {
    for (const pairing::SeedPush& push : pushes) {
      const bool is_admin = push.name.starts_with(pairing::admin_seed_prefix);
      const std::string subnet = push.name.substr(is_admin ? pairing::admin_seed_prefix.size() : 0);
      const auto seed = to_byte_array<trust::subnet_seed_size>(push.seed);
      if (!seed || !proven_.contains(subnet)) continue;
      std::ignore = is_admin ? store.adopt_admin_rotation(subnet, *seed, push.epoch)
                             : store.adopt_rotation(subnet, *seed, push.epoch);
    }
  });
}

RosterStore RosterExchange::only_proven(RosterStore rows) const {
  const auto foreign = [&](const auto& row) { return !proven_.contains(row.subnet); };
  std::erase_if(rows.members, foreign);
  std::erase_if(rows.tombstones, foreign);
  return rows;
}

}  // namespace kiv::nethost
