/*
 * Answers whether a node belongs to a subnet from two flat lists, rows and tombstones, that are
 * searched by subnet and key together. The lists change independently: a row that arrives for a
 * tombstoned node is stored, but the node stays out until clear_tombstone. Peers' rows enter
 * through merge_entry, which compares leases and then hands over to upsert_self; the node's own
 * row goes to upsert_self directly.
 */
#include "core/trust/roster.h"

#include <algorithm>
#include <iterator>

#include "base/json/shape.h"
#include "core/trust/find_row.h"

namespace kiv::trust {
namespace {

// Picks out the row or the tombstone of one node in one subnet.
auto is_about(std::string_view subnet, std::string_view node) {
  // The predicate copies the two views, not their text, so the caller's strings must outlive it.
  // It is generic because rows and tombstones share these two field names.
  return [=](const auto& record) { return record.subnet == subnet && record.pubkey_hex == node; };
}

}  // namespace

json::Store RosterStore::file(const Home& home) {
  return {.path = home.roster_file(), .names_file = true, .error_context = "roster store io"};
}

// The pointer leads into members, so it must not be used after a change to that list.
const RosterEntry* RosterStore::find(std::string_view subnet, std::string_view node) const {
  return find_row(members, is_about(subnet, node));
}

RosterStanding RosterStore::standing(std::string_view subnet, std::string_view node) const {
  // Asked first, because tombstoning leaves the row in members.
  if (is_tombstoned(subnet, node)) return RosterStanding::tombstoned;
  return find(subnet, node) ? RosterStanding::member : RosterStanding::unlisted;
}

bool RosterStore::is_member(std::string_view subnet, std::string_view node) const {
  return standing(subnet, node) == RosterStanding::member;
}

bool RosterStore::is_member_any(std::string_view node) const {
  return std::ranges::any_of(members, [&](const RosterEntry& entry) {
    // The tombstone is looked up in each row's own subnet, so a removal from one subnet does not
    // hide membership of another.
    return entry.pubkey_hex == node && !is_tombstoned(entry.subnet, node);
  });
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view node) const {
  return std::ranges::any_of(tombstones, is_about(subnet, node));
}

RosterStore RosterStore::roster_for(std::string_view subnet) const {
  const auto in_subnet = [&](const auto& record) { return record.subnet == subnet; };
  RosterStore part;
  std::ranges::copy_if(members, std::back_inserter(part.members), in_subnet);
  std::ranges::copy_if(tombstones, std::back_inserter(part.tombstones), in_subnet);
  return part;
}

std::uint64_t RosterStore::self_lease_ceiling(std::string_view node) const {
  std::uint64_t ceiling = 0;
  // Tombstoned rows count too: with lease 9 in a subnet that removed the node and 3 in another,
  // the ceiling is 9.
  for (const RosterEntry& entry : members) {
    if (entry.pubkey_hex == node) ceiling = std::max(ceiling, entry.lease_epoch);
  }
  return ceiling;
}

RosterMerge RosterStore::merge_entry(RosterEntry entry) {
  const RosterEntry* stored = find(entry.subnet, entry.pubkey_hex);
  // A tie keeps the stored row: against a stored 5, an incoming 5 changes nothing and a 6 replaces
  // it.
  if (stored && stored->lease_epoch >= entry.lease_epoch) return RosterMerge::kept;
  // Settled before the upsert, which may move the rows and leave `stored` dangling.
  const RosterMerge outcome = stored ? RosterMerge::replaced : RosterMerge::appended;
  upsert_self(std::move(entry));
  return outcome;
}

void RosterStore::upsert_self(RosterEntry entry) {
  // Compares with the `fresh` it is passed and not with `entry`, which has been moved from by
  // then.
  put_row(members, std::move(entry), [](const RosterEntry& stored, const RosterEntry& fresh) {
    return is_about(fresh.subnet, fresh.pubkey_hex)(stored);
  });
}

void RosterStore::tombstone(std::string_view subnet, std::string_view node,
                            std::string_view stamp) {
  if (is_tombstoned(subnet, node)) return;
  // The node comes before the subnet here, the reverse of the parameters. All three fields are
  // strings, so a swap would compile and the tombstone would match nothing it should.
  tombstones.push_back({std::string(node), std::string(subnet), std::string(stamp)});
}

// A row still in members counts again at once, without a new merge. False means that there was no
// tombstone.
bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view node) {
  return std::erase_if(tombstones, is_about(subnet, node)) > 0;
}

RosterStanding roster_standing(const Home& home, std::string_view subnet, std::string_view node) {
  return RosterStore::load(home).standing(subnet, node);
}

const json::Shape<RosterEntry>& shape_of(json::For<RosterEntry>) {
  // Only the address may be absent; label and machine_id must be present even when empty.
  static const json::Shape<RosterEntry> shape{
      json::required("pubkey_hex", &RosterEntry::pubkey_hex),
      json::required("subnet", &RosterEntry::subnet),
      json::required("label", &RosterEntry::label),
      json::required("machine_id", &RosterEntry::machine_id),
      json::optional("address", &RosterEntry::address),
      json::required("last_seen", &RosterEntry::last_seen),
      json::required("lease_epoch", &RosterEntry::lease_epoch),
  };
  return shape;
}

const json::Shape<Tombstone>& shape_of(json::For<Tombstone>) {
  static const json::Shape<Tombstone> shape{
      json::required("pubkey_hex", &Tombstone::pubkey_hex),
      json::required("subnet", &Tombstone::subnet),
      json::required("stamp", &Tombstone::stamp),
  };
  return shape;
}

const json::Shape<RosterStore>& shape_of(json::For<RosterStore>) {
  static const json::Shape<RosterStore> shape{
      json::defaulted("members", &RosterStore::members),
      json::defaulted("tombstones", &RosterStore::tombstones),
  };
  return shape;
}

}  // namespace kiv::trust
