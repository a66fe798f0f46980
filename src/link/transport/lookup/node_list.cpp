/*
 * Packs node ids and addresses into the byte strings that lookup messages carry, and unpacks them.
 * An entry is the 20-byte id, the raw address and the port in network order, with no separators:
 * 26 bytes for IPv4, 38 for IPv6. Entries are told apart by length alone, so the writing and the
 * reading side must keep to the same layout.
 */
#include "link/transport/lookup/node_list.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

namespace kiv::transport {

using os::SocketAddr;

namespace {

constexpr std::size_t compact_id_size = 20;
constexpr std::size_t compact_port_size = 2;

std::size_t address_size(os::IpFamily family) { return family == os::IpFamily::v4 ? 4 : 16; }

// Needs the address and port in full, 6 or 18 bytes, and checks no length itself: compact_nodes
// cuts each entry to size first.
std::optional<SocketAddr> compact_address(std::string_view bytes, os::IpFamily family) {
  sockaddr_storage storage{};
  if (family == os::IpFamily::v4) {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, bytes.data(), 4);
    // Copied without swapping, as sin_port is in network order too: the bytes 1A E1 are port 6881.
    std::memcpy(&address.sin_port, bytes.data() + 4, 2);
  } else {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, bytes.data(), 16);
    std::memcpy(&address.sin6_port, bytes.data() + 16, 2);
    // Such an address names an IPv4 node, which "nodes" would list.
    if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) return std::nullopt;
  }
  auto addr = SocketAddr::from_system(reinterpret_cast<const sockaddr*>(&storage));
  if (!addr || addr->port() == 0) return std::nullopt;
  return addr;
}

}  // namespace

std::string_view nodes_key(os::IpFamily family) {
  return family == os::IpFamily::v4 ? "nodes" : "nodes6";
}

std::string compact_node(const ByteArray<20>& id, const SocketAddr& addr) {
  std::string entry(ByteView(id).chars());
  const auto port = htons(addr.port());
  if (addr.family() == os::IpFamily::v4) {
    entry.append(reinterpret_cast<const char*>(&addr.ipv4()), 4);
  } else {
    entry.append(reinterpret_cast<const char*>(&addr.ipv6()), 16);
  }
  entry.append(reinterpret_cast<const char*>(&port), 2);
  return entry;
}

std::vector<ListedNode> compact_nodes(std::string_view nodes, os::IpFamily family) {
  const std::size_t size = compact_id_size + address_size(family) + compact_port_size;
  std::vector<ListedNode> found;
  // A tail shorter than an entry is ignored: 60 bytes of IPv4 nodes give two entries, and the last
  // 8 bytes are dropped.
  for (std::size_t at = 0; at + size <= nodes.size(); at += size) {
    const std::string_view entry = nodes.substr(at, size);
    const auto addr = compact_address(entry.substr(compact_id_size), family);
    // Only this entry is lost, as the step to the next one depends on the size alone.
    if (!addr) continue;
    found.push_back(
        {.addr = *addr, .id = *to_byte_array<20>(ByteView(entry.substr(0, compact_id_size)))});
  }
  return found;
}

std::vector<os::IpFamily> wanted_families(const bencode::Value& arguments, os::IpFamily own) {
  const bencode::Value* want = arguments.find("want");
  const auto* list = want == nullptr ? nullptr : std::get_if<bencode::List>(&want->data);
  // A "want" that is missing or is no list falls back to the asker's own family. A list that names
  // neither "n4" nor "n6" gives an empty result instead, and a name given twice is returned twice.
  if (list == nullptr) return {own};
  std::vector<os::IpFamily> families;
  for (const bencode::Value& each : *list) {
    const std::string* name = each.string();
    if (name != nullptr && *name == "n4") families.push_back(os::IpFamily::v4);
    if (name != nullptr && *name == "n6") families.push_back(os::IpFamily::v6);
  }
  return families;
}

}  // namespace kiv::transport
