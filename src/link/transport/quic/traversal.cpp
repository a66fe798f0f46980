#include "link/transport/quic/traversal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

#include "link/transport/path/udp_path.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::SocketAddr;

constexpr char offer_tag = 'O';
constexpr char notice_tag = 'R';
constexpr std::size_t most_notice_relays = 4;
// It cannot be taken for a QUIC packet, whose first byte has bit 0x40 set, nor for a STUN message.
constexpr std::string_view probe_magic{"\0kivpunch", 9};
// A probe is answered, once, and an answer is not.
constexpr char probe_asks = '?';
constexpr char probe_answers = '!';
constexpr std::size_t most_candidates = 16;

constexpr os::Duration binding_retry = 500ms;
constexpr int binding_tries = 6;
// Within the half minute for which routers commonly keep a mapping that nothing uses: kept, the
// reflexive address stays the same, where a new mapping could get another port each time and so
// change the node's record.
constexpr os::Duration binding_refresh = 25s;

constexpr os::Duration probe_gap = 100ms;
// After each offer. Offers come once a second for a while.
constexpr os::Duration probe_time = 3s;
// A session expects probes, and sends its own, for this long after its first offer.
constexpr os::Duration expect_time = 20s;

}  // namespace

std::string encode_offer(const PunchOffer& offer) {
  std::string bytes(1, offer_tag);
  bytes += ByteView(offer.secret).chars();
  for (const SocketAddr& candidate : offer.candidates) bytes += candidate.text() + '\n';
  return bytes;
}

std::optional<PunchOffer> decode_offer(std::string_view bytes) {
  PunchOffer offer;
  if (bytes.size() < 1 + offer.secret.size() || bytes[0] != offer_tag) return std::nullopt;
  offer.secret = *to_byte_array<16>(bytes.substr(1, offer.secret.size()));
  std::string_view rest = bytes.substr(1 + offer.secret.size());
  while (!rest.empty() && offer.candidates.size() < most_candidates) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const auto addr = SocketAddr::parse(rest.substr(0, end));
    if (addr && names_one_host(*addr)) offer.candidates.push_back(*addr);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return offer;
}

std::string encode_relay_notice(const std::vector<RelayUrl>& relays) {
  std::string bytes(1, notice_tag);
  for (const RelayUrl& relay : relays) bytes += relay.text + '\n';
  return bytes;
}

std::optional<std::vector<RelayUrl>> decode_relay_notice(std::string_view bytes) {
  if (bytes.empty() || bytes[0] != notice_tag) return std::nullopt;
  std::vector<RelayUrl> relays;
  std::string_view rest = bytes.substr(1);
  while (!rest.empty() && relays.size() < most_notice_relays) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    // Whether it names an address is the relay path's to say.
    if (const std::string_view line = rest.substr(0, end); line.starts_with("turn:")) {
      relays.push_back(RelayUrl{std::string(line)});
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return relays;
}

Traversal::Traversal(Paths direct, const std::vector<SocketAddr>& servers)
    : direct_(std::move(direct)) {
  bind_to(servers);
}

void Traversal::bind_to(const std::vector<SocketAddr>& servers) {
  for (const auto& path : direct_) {
    for (const SocketAddr& server : servers) {
      if (path->route_to(server)) bindings_.push_back({.path = path.get(), .server = server});
    }
  }
  const std::lock_guard lock(mutex_);
  learned_.resize(bindings_.size());
}

void Traversal::add_server(const SocketAddr& server) {
  const std::lock_guard lock(mutex_);
  added_.push_back(server);
}

std::vector<SocketAddr> Traversal::reflexive_addrs() const {
  std::vector<SocketAddr> found;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& learned : learned_) {
      if (learned) found.push_back(*learned);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<SocketAddr> Traversal::candidates() const {
  std::vector<SocketAddr> found = reflexive_addrs();
  for (const auto& path : direct_) {
    for (const TransportAddr& addr : path->addrs()) {
      const auto* ip = std::get_if<SocketAddr>(&addr);
      if (ip != nullptr && std::find(found.begin(), found.end(), *ip) == found.end()) {
        found.push_back(*ip);
      }
    }
  }
  found.resize(std::min(found.size(), most_candidates));
  return found;
}

void Traversal::expect(RoutingKey key, const PunchSecret& own) {
  Punch& punch = punches_[key];
  punch.own = own;
  punch.expires = os::Deadline(expect_time).at();
}

void Traversal::punch(RoutingKey key, const PunchOffer& peer) {
  const auto found = punches_.find(key);
  if (found == punches_.end()) return;
  Punch& punch = found->second;
  const os::Instant now = os::now();
  punch.peer = peer;
  // However often the peer offers, it cannot keep this end probing for longer.
  punch.probe_until = std::min(now + probe_time, punch.expires);
  punch.next_probe = now;
}

void Traversal::forget(RoutingKey key) { punches_.erase(key); }

bool Traversal::is_direct(const DatagramPath* path) const {
  return std::any_of(direct_.begin(), direct_.end(),
                     [&](const auto& direct) { return direct.get() == path; });
}

void Traversal::send_probe(const Route& route, const PunchSecret& secret, char kind) const {
  const std::string probe = std::string(probe_magic) + kind + std::string(ByteView(secret).chars());
  route.path->send(route, probe, probe.size());
}

Traversal::Taken Traversal::take(const Route& route, std::string_view datagram) {
  if (datagram.starts_with(probe_magic)) {
    datagram.remove_prefix(probe_magic.size());
    const auto secret =
        to_byte_array<16>(datagram.substr(std::min<std::size_t>(1, datagram.size())));
    if (!secret || !is_direct(route.path)) return {.consumed = true};
    for (const auto& [key, punch] : punches_) {
      if (punch.own != *secret) continue;
      // The peer may not be at any of the candidates that it knows of; it is where this came from.
      if (punch.peer && datagram[0] == probe_asks) {
        send_probe(route, punch.peer->secret, probe_answers);
      }
      return {.consumed = true, .punched = key};
    }
    return {.consumed = true};
  }
  for (std::size_t i = 0; i < bindings_.size(); ++i) {
    Binding& binding = bindings_[i];
    if (binding.path != route.path || binding.server != route.remote) continue;
    const auto answer = stun::decode(datagram);
    if (!answer) return {};
    if (answer->transaction != binding.transaction || answer->kind != stun::Kind::success) {
      return {.consumed = true};
    }
    if (const auto mapped = answer->find_address(stun::attr::xor_mapped_address)) {
      const std::lock_guard lock(mutex_);
      learned_[i] = *mapped;
    }
    binding.tries = binding_tries;
    binding.next = os::Deadline(binding_refresh).at();
    return {.consumed = true};
  }
  return {};
}

os::Instant Traversal::due() const {
  os::Instant due = os::Instant::max();
  for (const Binding& binding : bindings_) due = std::min(due, binding.next);
  for (const auto& [key, punch] : punches_) {
    due = std::min(due, punch.expires);
    if (punch.peer && punch.next_probe < punch.probe_until) due = std::min(due, punch.next_probe);
  }
  return due;
}

void Traversal::advance(os::Instant now) {
  std::vector<SocketAddr> added;
  {
    const std::lock_guard lock(mutex_);
    added.swap(added_);
  }
  if (!added.empty()) bind_to(added);
  for (Binding& binding : bindings_) {
    if (binding.next > now) continue;
    if (binding.tries >= binding_tries) binding.tries = 0;  // Time to ask again.
    if (binding.tries == 0) binding.transaction = stun::new_transaction();
    const stun::Message request{.method = stun::Method::binding,
                                .kind = stun::Kind::request,
                                .transaction = binding.transaction};
    const std::string bytes = stun::encode(request);
    binding.path->send(*binding.path->route_to(binding.server), bytes, bytes.size());
    ++binding.tries;
    binding.next = now + (binding.tries < binding_tries ? binding_retry : binding_refresh);
  }
  std::erase_if(punches_, [&](const auto& entry) { return entry.second.expires <= now; });
  for (auto& [key, punch] : punches_) {
    if (!punch.peer || punch.next_probe > now || punch.next_probe >= punch.probe_until) continue;
    punch.next_probe = now + probe_gap;
    for (const SocketAddr& candidate : punch.peer->candidates) {
      for (const auto& path : direct_) {
        const auto route = path->route_to(candidate);
        // A peer on the network is never at this machine's loopback address, where its probes
        // would reach this machine's own services; one that shares loopback alone may be.
        if (!route || (candidate.is_loopback() && !route->local.is_loopback())) continue;
        send_probe(*route, punch.peer->secret, probe_asks);
      }
    }
  }
}

}  // namespace kiv::transport
