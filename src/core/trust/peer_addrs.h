// Where each peer was last reached: identity/peer-addrs.json. An address is the transport's own
// JSON, of which only the member "id" is looked at here. A damaged file is replaced.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "core/trust/stored.h"

namespace kiv::trust {

// The node that an address says it leads to.
std::optional<std::string_view> addr_peer_id(const json::Value& address);

// A change says whether it changed anything.
struct PeerAddrStore : Stored<PeerAddrStore> {
  static json::Store file(const Home& home);

  std::map<std::string, json::Value, std::less<>> addrs;  // By node key.
  std::set<std::string, std::less<>> suspect;             // Peers whose address stopped working.

  // Whatever is stored for the peer, or null.
  const json::Value* get(std::string_view peer) const;
  // The address to dial: null also when it is suspect or names another node.
  const json::Value* valid_route(std::string_view peer) const;
  bool is_suspect(std::string_view peer) const { return suspect.contains(peer); }

  // Clears the suspicion. An address that names another node is refused, with a report.
  bool put(std::string_view peer, json::Value address);
  // Only a peer with an address can be marked.
  bool mark_suspect(std::string_view peer);
  // True when there was an address.
  bool forget(std::string_view peer);

  // `put` and `mark_suspect` on the file.
  static Result<> record(const Home& home, std::string_view peer, json::Value address);
  static Result<> demote_seed(const Home& home, std::string_view peer);
};

const json::Shape<PeerAddrStore>& shape_of(json::For<PeerAddrStore>);

}  // namespace kiv::trust
