// The messages of the session traversal protocol and of its relay extension: what a client needs
// to learn its outer address from a server, and to have that server relay datagrams for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os/socket_addr.h"
#include "base/text/bytes.h"

namespace kiv::transport::stun {

enum class Method : std::uint16_t {
  binding = 0x001,
  allocate = 0x003,
  refresh = 0x004,
  send = 0x006,
  data = 0x007,
  create_permission = 0x008,
};

enum class Kind : std::uint16_t {
  request = 0x000,
  indication = 0x010,
  success = 0x100,
  failure = 0x110
};

namespace attr {
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t message_integrity = 0x0008;
inline constexpr std::uint16_t error_code = 0x0009;
inline constexpr std::uint16_t lifetime = 0x000d;
inline constexpr std::uint16_t xor_peer_address = 0x0012;
inline constexpr std::uint16_t data = 0x0013;
inline constexpr std::uint16_t realm = 0x0014;
inline constexpr std::uint16_t nonce = 0x0015;
inline constexpr std::uint16_t xor_relayed_address = 0x0016;
inline constexpr std::uint16_t requested_address_family = 0x0017;
inline constexpr std::uint16_t requested_transport = 0x0019;
inline constexpr std::uint16_t xor_mapped_address = 0x0020;
inline constexpr std::uint16_t fingerprint = 0x8028;
}  // namespace attr

using TransactionId = ByteArray<12>;

TransactionId new_transaction();

struct Message {
  Method method = Method::binding;
  Kind kind = Kind::request;
  TransactionId transaction{};
  std::vector<std::pair<std::uint16_t, std::string>> attrs;

  Message& add(std::uint16_t type, std::string value);
  Message& add_u32(std::uint16_t type, std::uint32_t value);
  Message& add_address(std::uint16_t type, const os::SocketAddr& addr);

  // The first attribute of the type.
  std::optional<std::string_view> find(std::uint16_t type) const;
  std::optional<os::SocketAddr> find_address(std::uint16_t type) const;
  // Each attribute of the type that holds an address, in order.
  std::vector<os::SocketAddr> find_addresses(std::uint16_t type) const;
  // The code of a failure response, such as 401 or 438. None where it is malformed.
  std::optional<int> error_code() const;
};

// With `key`, the message carries its integrity tag, made with that key.
std::string encode(const Message& message, std::optional<ByteView> key = std::nullopt);
// None for anything that is not such a message, as relayed data or noise is not.
std::optional<Message> decode(std::string_view bytes);

// The key of long-term credentials.
ByteArray<16> long_term_key(std::string_view username, std::string_view realm,
                            std::string_view password);

}  // namespace kiv::transport::stun
