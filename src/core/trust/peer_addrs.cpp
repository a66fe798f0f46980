#include "core/trust/peer_addrs.h"

#include "base/json/shape.h"
#include "base/os/output.h"
#include "base/text/quote.h"

namespace kiv::trust {

std::optional<std::string_view> addr_peer_id(const json::Value& address) {
  return address["id"].as_string();
}

json::Store PeerAddrStore::file(const Home& home) {
  return {.path = home.identity_dir() / "peer-addrs.json", .lenient = true};
}

const json::Value* PeerAddrStore::get(std::string_view peer) const {
  const auto found = addrs.find(peer);
  return found == addrs.end() ? nullptr : &found->second;
}

const json::Value* PeerAddrStore::valid_route(std::string_view peer) const {
  const json::Value* address = get(peer);
  return address && !is_suspect(peer) && addr_peer_id(*address) == peer ? address : nullptr;
}

bool PeerAddrStore::put(std::string_view peer, json::Value address) {
  if (const auto id = addr_peer_id(address); id != peer) {
    os::report(
        "PEERADDR_INVARIANT_REJECT:{}: refused a mapping whose address.id is {} (outer key must "
        "equal address.id)",
        peer, text::quote(id));
    return false;
  }
  const std::string key(peer);
  const bool was_suspect = suspect.erase(key) > 0;
  json::Value& stored = addrs[key];
  if (stored == address) return was_suspect;
  stored = std::move(address);
  return true;
}

bool PeerAddrStore::mark_suspect(std::string_view peer) {
  return addrs.contains(peer) && suspect.emplace(peer).second;
}

bool PeerAddrStore::forget(std::string_view peer) {
  const std::string key(peer);
  suspect.erase(key);
  return addrs.erase(key) > 0;
}

Result<> PeerAddrStore::record(const Home& home, std::string_view peer, json::Value address) {
  return update(home, [&](PeerAddrStore& book) { book.put(peer, std::move(address)); });
}

Result<> PeerAddrStore::demote_seed(const Home& home, std::string_view peer) {
  return update(home, [&](PeerAddrStore& book) { book.mark_suspect(peer); });
}

const json::Shape<PeerAddrStore>& shape_of(json::For<PeerAddrStore>) {
  static const json::Shape<PeerAddrStore> shape{
      json::defaulted("addrs", &PeerAddrStore::addrs),
      json::omittable("suspect", &PeerAddrStore::suspect),
  };
  return shape;
}

}  // namespace kiv::trust
