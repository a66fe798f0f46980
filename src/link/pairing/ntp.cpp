/*
 * Resolves a server's name and asks its addresses one after another over UDP, until one gives a
 * time that can be turned into seconds since 1970. Each address gets its own socket and deadline.
 * A failure of one only moves the search on, and its cause is dropped, so the caller sees a time
 * or nothing.
 */
#include "link/pairing/ntp.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/os/fd.h"
#include "base/os/socket_addr.h"
#include "base/text/binary.h"
#include "base/text/number.h"
#include "base/text/trim.h"

namespace kiv::pairing {
namespace {

using Packet = std::array<char, 48>;

constexpr Packet request{0x23};  // Version 4, from a client.
constexpr std::size_t transmit_seconds_at = 40;
// NTP counts from 1900: 70 years with 17 leap days are 25,567 days of 86,400 seconds.
constexpr std::uint64_t seconds_before_1970 = 2'208'988'800;

// IPv4 first, and otherwise in the resolver's order.
std::vector<os::SocketAddr> resolve(std::string_view server) {
  // The last colon, because an IPv6 host has its own: "[::1]:123" gives the host "::1" and port
  // 123.
  const std::size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return {};
  const auto port = text::parse_unsigned<std::uint16_t>(server.substr(colon + 1));
  const std::string host(text::trim(server.substr(0, colon), "[]"));

  // Without a socket type, getaddrinfo may list an address once for each type.
  const addrinfo hints{.ai_socktype = SOCK_DGRAM};
  addrinfo* first = nullptr;
  if (!port || ::getaddrinfo(host.c_str(), nullptr, &hints, &first) != 0) return {};
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(first, ::freeaddrinfo);

  std::vector<os::SocketAddr> addresses;
  for (const addrinfo* found = first; found != nullptr; found = found->ai_next) {
    const auto address = os::SocketAddr::from_system(found->ai_addr);
    if (address) addresses.push_back(address->with_port(*port));
  }
  std::ranges::stable_sort(addresses, {}, &os::SocketAddr::family);
  return addresses;
}

Result<std::uint64_t> ask(const os::SocketAddr& address, os::Deadline deadline) {
  const os::Fd socket = KIV_TRY(
      os::owned(::socket(address.data()->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  // Connected, it hears nobody else, and learns at once when nothing listens there.
  KIV_TRY(os::checked(::connect(socket.get(), address.data(), address.size())));
  KIV_TRY(os::write_all(socket, {request.data(), request.size()}, deadline));

  Packet packet{};
  const std::size_t size = KIV_TRY(os::read_some(socket, packet, deadline));
  text::ByteReader reply(std::string_view(packet.data(), size));
  KIV_TRY(reply.raw(transmit_seconds_at));
  const std::uint64_t seconds = KIV_TRY(reply.u32());
  // Below this the unsigned subtraction would wrap round to a huge time.
  if (seconds < seconds_before_1970) return fail("the server has no time");
  return seconds - seconds_before_1970;
}

}  // namespace

std::optional<std::uint64_t> query_unix_secs(std::string_view server, os::Duration timeout) {
  for (const os::SocketAddr& address : resolve(server)) {
    // The timeout becomes a new deadline at each call, so three silent addresses can take three
    // timeouts.
    if (const auto seconds = ask(address, timeout)) return *seconds;
  }
  return std::nullopt;
}

}  // namespace kiv::pairing
