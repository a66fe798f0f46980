/*
 * Builds and reads STUN messages as bytes. A message is a 20-byte header followed by attributes,
 * which Message keeps as raw values in wire order, without their padding. Addresses are stored
 * already masked with the cookie and the transaction, so the transaction must be set before
 * add_address and be unchanged when they are read. encode appends an HMAC-SHA1 tag when it is
 * given a key, such as the one from long_term_key; decode checks the framing, and the find methods
 * interpret values later.
 */
#include "link/transport/path/stun.h"

#include <cstring>

#include "base/crypto/hash.h"
#include "base/crypto/random.h"

namespace kiv::transport::stun {
namespace {

constexpr std::uint32_t magic_cookie = 0x2112a442;
constexpr std::size_t header_bytes = 20;
// The type and length take 4 bytes and the SHA-1 digest 20.
constexpr std::size_t integrity_bytes = 4 + 20;

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

std::uint16_t get16(std::string_view in, std::size_t at) {
  // Where char is signed, a byte such as 0xa4 would be negative and spoil the other half, hence
  // the casts. The caller makes sure that both bytes exist.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(in[at]) << 8 |
                                    static_cast<std::uint8_t>(in[at + 1]));
}

std::uint32_t get32(std::string_view in, std::size_t at) {
  return std::uint32_t{get16(in, at)} << 16 | get16(in, at + 2);
}

// Fills in the length that encode first wrote as zero. It leaves out the header and must fit 16
// bits.
void set_length(std::string& message, std::size_t body) {
  message[2] = static_cast<char>(body >> 8);
  message[3] = static_cast<char>(body);
}

// The bytes that an address is masked with: the cookie, then the transaction.
ByteArray<16> mask_of(const TransactionId& transaction) {
  ByteArray<16> mask{0x21, 0x12, 0xa4, 0x42};
  std::memcpy(mask.data() + 4, transaction.data(), transaction.size());
  return mask;
}

std::optional<os::SocketAddr> address_in(std::string_view value, const TransactionId& transaction) {
  // Four bytes of head and an IPv4 address are the least there can be; the reads below rely on it.
  if (value.size() < 8) return std::nullopt;
  const ByteArray<16> mask = mask_of(transaction);
  // The port is masked with the cookie's upper half, 0x2112: port 3478 (0x0d96) travels as 0x2c84.
  const std::uint16_t port = get16(value, 2) ^ (magic_cookie >> 16);
  const std::uint8_t family = static_cast<std::uint8_t>(value[1]);
  std::uint8_t ip[16];
  const std::size_t size = family == 1 ? 4 : 16;
  // An unknown family was given size 16 above and is turned away here, before the loop reads
  // value. The total must be exactly 8 or 20 bytes.
  if ((family != 1 && family != 2) || value.size() != 4 + size) return std::nullopt;
  for (std::size_t i = 0; i < size; ++i) {
    ip[i] = static_cast<std::uint8_t>(value[4 + i]) ^ mask[i];
  }
  if (family == 1) {
    sockaddr_in system{.sin_family = AF_INET, .sin_port = htons(port)};
    std::memcpy(&system.sin_addr, ip, 4);
    return os::SocketAddr::from_system(reinterpret_cast<const sockaddr*>(&system));
  }
  sockaddr_in6 system{.sin6_family = AF_INET6, .sin6_port = htons(port)};
  std::memcpy(&system.sin6_addr, ip, 16);
  return os::SocketAddr::from_system(reinterpret_cast<const sockaddr*>(&system));
}

}  // namespace

TransactionId new_transaction() { return crypto::random_bytes<12>(); }

Message& Message::add(std::uint16_t type, std::string value) {
  attrs.emplace_back(type, std::move(value));
  return *this;
}

Message& Message::add_u32(std::uint16_t type, std::uint32_t value) {
  std::string bytes;
  put32(bytes, value);
  return add(type, std::move(bytes));
}

Message& Message::add_address(std::uint16_t type, const os::SocketAddr& addr) {
  // Changing the transaction after this would make the address read back wrong.
  const ByteArray<16> mask = mask_of(transaction);
  std::string value;
  value.push_back(0);
  value.push_back(addr.family() == os::IpFamily::v4 ? 1 : 2);
  put16(value, addr.port() ^ (magic_cookie >> 16));
  const auto* ip = addr.family() == os::IpFamily::v4
                       ? reinterpret_cast<const std::uint8_t*>(&addr.ipv4())
                       : reinterpret_cast<const std::uint8_t*>(&addr.ipv6());
  const std::size_t size = addr.family() == os::IpFamily::v4 ? 4 : 16;
  for (std::size_t i = 0; i < size; ++i) value.push_back(static_cast<char>(ip[i] ^ mask[i]));
  return add(type, std::move(value));
}

std::optional<std::string_view> Message::find(std::uint16_t type) const {
  for (const auto& [found, value] : attrs) {
    // The view points into attrs, so it lasts no longer than the message and may dangle once an
    // attribute is added.
    if (found == type) return value;
  }
  return std::nullopt;
}

std::optional<os::SocketAddr> Message::find_address(std::uint16_t type) const {
  const auto value = find(type);
  return value ? address_in(*value, transaction) : std::nullopt;
}

std::vector<os::SocketAddr> Message::find_addresses(std::uint16_t type) const {
  std::vector<os::SocketAddr> found;
  for (const auto& [each, value] : attrs) {
    if (each != type) continue;
    if (const auto addr = address_in(value, transaction)) found.push_back(*addr);
  }
  return found;
}

std::optional<int> Message::error_code() const {
  const auto value = find(attr::error_code);
  if (!value || value->size() < 4) return std::nullopt;
  // The class gives the hundreds and the number the rest: a number past 99 would pass for another
  // class's code, as 3 and 138 for 438.
  const int number = static_cast<std::uint8_t>((*value)[3]);
  if (number > 99) return std::nullopt;
  return ((*value)[2] & 0x7) * 100 + number;
}

std::string encode(const Message& message, std::optional<ByteView> key) {
  std::string out;
  // The bits of method and kind do not overlap: allocate (0x003) with failure (0x110) gives 0x113.
  put16(out, static_cast<std::uint16_t>(static_cast<std::uint16_t>(message.method) |
                                        static_cast<std::uint16_t>(message.kind)));
  put16(out, 0);
  put32(out, magic_cookie);
  out.append(reinterpret_cast<const char*>(message.transaction.data()), message.transaction.size());
  for (const auto& [type, value] : message.attrs) {
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(value.size()));
    out += value;
    // The length above leaves out this padding. A value of 5 bytes gets 3 zeros; the outer
    // remainder makes it none, not 4, for a value of 8.
    out.append((4 - value.size() % 4) % 4, '\0');
  }
  if (key) {
    // The tag covers the header with a length that already counts the tag.
    set_length(out, out.size() - header_bytes + integrity_bytes);
    const auto tag = crypto::hmac_sha1(*key, out);
    put16(out, attr::message_integrity);
    put16(out, static_cast<std::uint16_t>(tag.size()));
    out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  }
  // With a key this repeats the length that was signed: 60 bytes were given 60 - 20 + 24 = 64, and
  // the tagged 84 bytes give 84 - 20 = 64. Any other value would break the tag.
  set_length(out, out.size() - header_bytes);
  return out;
}

std::optional<Message> decode(std::string_view bytes) {
  // The size test comes first because the others read the header.
  if (bytes.size() < header_bytes || (static_cast<std::uint8_t>(bytes[0]) & 0xc0) != 0 ||
      get32(bytes, 4) != magic_cookie) {
    return std::nullopt;
  }
  const std::size_t length = get16(bytes, 2);
  // The datagram must be one whole message, with nothing after it. A length in multiples of 4 also
  // means that the padding of the last attribute cannot carry the loop past the end.
  if (length % 4 != 0 || header_bytes + length != bytes.size()) return std::nullopt;
  const std::uint16_t type = get16(bytes, 0);
  // The two masks share no bit, so 0x113 splits back into 0x003 and 0x110. A method without an
  // enumerator is kept as its number.
  Message message{.method = static_cast<Method>(type & 0x3eef),
                  .kind = static_cast<Kind>(type & 0x0110)};
  std::memcpy(message.transaction.data(), bytes.data() + 8, message.transaction.size());
  for (std::size_t at = header_bytes; at < bytes.size();) {
    if (bytes.size() - at < 4) return std::nullopt;
    const std::uint16_t attr_type = get16(bytes, at);
    const std::size_t size = get16(bytes, at + 2);
    // The check before leaves at least 4 bytes, so this subtraction cannot wrap around.
    if (bytes.size() - at - 4 < size) return std::nullopt;
    message.attrs.emplace_back(attr_type, std::string(bytes.substr(at + 4, size)));
    at += 4 + size + (4 - size % 4) % 4;
  }
  return message;
}

ByteArray<16> long_term_key(std::string_view username, std::string_view realm,
                            std::string_view password) {
  std::string joined;
  // The realm is part of the hash, so a new realm needs a new key, while a new nonce does not.
  joined.append(username).append(":").append(realm).append(":").append(password);
  return crypto::md5(joined);
}

}  // namespace kiv::transport::stun
