/*
 * Finds a peer's address by trying the book, then the roster, then the bare id, and records which
 * step gave it. choose_route works only on what it is passed; the two functions after it load the
 * stores and keep just the address.
 */
#include "core/trust/route.h"

#include <algorithm>

#include "base/json/shape.h"
#include "core/protocol/identity.h"

namespace kiv::trust {
namespace {

json::Value bare_address(std::string_view peer) {
  return json::Object{{"id", peer}, {"addrs", json::Array{}}};
}

}  // namespace

const json::Names<RouteLeg>& shape_of(json::For<RouteLeg>) {
  static const json::Names<RouteLeg> names{
      {RouteLeg::cache, "cache"},
      {RouteLeg::roster, "roster"},
      {RouteLeg::discovery, "discovery"},
      {RouteLeg::failed_addr_skip_then_discovery, "failed-addr-skip-then-discovery"},
      {RouteLeg::unresolved, "unresolved"},
      {RouteLeg::failed_addr_skip_then_unresolved, "failed-addr-skip-then-unresolved"},
  };
  return names;
}

Route choose_route(std::string_view peer, const PeerAddrStore& book,
                   std::span<const RosterEntry> rows, const FailedAddrs* failed) {
  // Returns before `failed` is consulted, so a cached address is used even when it is noted there.
  if (const json::Value* cached = book.valid_route(peer)) return {RouteLeg::cache, *cached};

  // Stops at the first usable row. If that address has failed, later rows of the same peer are not
  // tried.
  const auto row = std::ranges::find_if(rows, [&](const RosterEntry& entry) {
    return entry.pubkey_hex == peer && entry.address && addr_peer_id(*entry.address) == peer;
  });
  const bool listed = row != rows.end();
  // With a null `failed`, no address counts as failed.
  if (listed && !(failed && failed->is_failed(*row->address))) {
    return {RouteLeg::roster, row->address};
  }
  if (!protocol::PublicKey::from_hex(peer)) {
    return {listed ? RouteLeg::failed_addr_skip_then_unresolved : RouteLeg::unresolved};
  }
  return {listed ? RouteLeg::failed_addr_skip_then_discovery : RouteLeg::discovery,
          bare_address(peer)};
}

std::optional<json::Value> seed_first_addr(const Home& home, std::string_view peer) {
  // With no rows, only the cache, discovery and unresolved legs can result.
  return choose_route(peer, PeerAddrStore::load(home), {}).address;
}

json::Value route_for(const Home& home, std::string_view peer) {
  // The loaded stores are temporaries that live until the end of this statement, so the span over
  // the members stays valid throughout.
  return choose_route(peer, PeerAddrStore::load(home), RosterStore::load(home).members)
      .address.value_or(bare_address(peer));
}

}  // namespace kiv::trust
