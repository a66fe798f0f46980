// The open connections to each peer that the pump knows of, in the order that they came. Two nodes
// that dial each other at once hold two, of which the host closes one once it lies unused: the pump
// uses the last, and falls back to the other when that one closes or fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv::replication {

class PeerConnections {
 public:
  void opened(const std::string& peer, std::uint64_t conn_id) { conns_[peer].push_back(conn_id); }

  // When the connection closed, or failed the pump.
  void forget(const std::string& peer, std::uint64_t conn_id) {
    const auto held = conns_.find(peer);
    if (held == conns_.end()) return;
    std::erase(held->second, conn_id);
    if (held->second.empty()) conns_.erase(held);
  }

  // The connection that the pump uses.
  std::optional<std::uint64_t> current(const std::string& peer) const {
    const auto held = conns_.find(peer);
    return held == conns_.end() ? std::nullopt : std::optional(held->second.back());
  }

  std::set<std::string> peers() const {
    std::set<std::string> peers;
    for (const auto& [peer, held] : conns_) peers.insert(peer);
    return peers;
  }

 private:
  std::map<std::string, std::vector<std::uint64_t>> conns_;
};

}  // namespace kiv::replication
