// The address by which to dial a peer: where it was last reached, else where its roster row says it
// is, else just its id, which the transport then looks up.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/trust/failed_addrs.h"
#include "core/trust/peer_addrs.h"
#include "core/trust/roster.h"

namespace kiv::trust {

// How an address was found.
enum class RouteLeg {
  cache,
  roster,
  discovery,
  failed_addr_skip_then_discovery,
  unresolved,
  failed_addr_skip_then_unresolved,
};
const json::Names<RouteLeg>& shape_of(json::For<RouteLeg>);

struct Route {
  RouteLeg leg = RouteLeg::unresolved;
  std::optional<json::Value> address;  // None only for a peer whose id is no public key.
};

// Only the peer's first row with an address of its own counts, and not if that is among `failed`.
Route choose_route(std::string_view peer, const PeerAddrStore& book,
                   std::span<const RosterEntry> rows, const FailedAddrs* failed = nullptr);

// For a command, which has one try and cannot know whether a row's address has failed: it passes
// the roster over.
std::optional<json::Value> seed_first_addr(const Home& home, std::string_view peer);

// With the roster. It leaves refusing a bad id to the dial.
json::Value route_for(const Home& home, std::string_view peer);

}  // namespace kiv::trust
