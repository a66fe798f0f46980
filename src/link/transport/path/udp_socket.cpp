/*
 * Sends and receives UDP messages together with their control notes, which carry the local address
 * and the datagram size. bind() asks the system for the address notes; receive() turns them into
 * the fields of a Datagrams, and send() turns such fields back into notes. So one call can move
 * several datagrams, and a socket bound to any address still knows which one was used.
 */
#include "link/transport/path/udp_socket.h"

#include <netinet/udp.h>

#include <cstring>

#include "base/os/socket.h"

namespace kiv::transport {
namespace {

using os::IpFamily;
using os::SocketAddr;

// Room for the two notes that go with a message: the local address, and the size of its datagrams.
struct alignas(cmsghdr) Notes {
  // Sized for the IPv6 address note, the larger of the two kinds, so either family fits.
  char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))] = {};
};

// Appends at msg_controllen, which must start at 0 and then counts the bytes in use. The length in
// the header leaves out the padding, while the step to the next note includes it, to keep that one
// aligned. Room is not checked: the buffer must have it.
template <class Value>
void add_note(msghdr& message, int level, int type, const Value& value) {
  auto* note =
      reinterpret_cast<cmsghdr*>(static_cast<char*>(message.msg_control) + message.msg_controllen);
  note->cmsg_len = CMSG_LEN(sizeof value);
  note->cmsg_level = level;
  note->cmsg_type = type;
  std::memcpy(CMSG_DATA(note), &value, sizeof value);
  message.msg_controllen += CMSG_SPACE(sizeof value);
}

template <class Value>
std::optional<Value> find_note(msghdr& message, int level, int type) {
  for (cmsghdr* note = CMSG_FIRSTHDR(&message); note; note = CMSG_NXTHDR(&message, note)) {
    if (note->cmsg_level != level || note->cmsg_type != type) continue;
    Value value;
    std::memcpy(&value, CMSG_DATA(note), sizeof value);
    return value;
  }
  return std::nullopt;
}

template <class Address>
SocketAddr to_addr(const Address& address) {
  return *SocketAddr::from_system(reinterpret_cast<const sockaddr*>(&address));
}

void read_destination(msghdr& message, Datagrams& datagrams) {
  // The note holds no port, so it is taken from the bound address that the caller has put into
  // `local`.
  const std::uint16_t port = htons(datagrams.local.port());
  if (const auto v4 = find_note<in_pktinfo>(message, IPPROTO_IP, IP_PKTINFO)) {
    datagrams.interface = v4->ipi_ifindex;
    datagrams.local = to_addr(sockaddr_in{AF_INET, port, v4->ipi_addr});
  } else if (const auto v6 = find_note<in6_pktinfo>(message, IPPROTO_IPV6, IPV6_PKTINFO)) {
    datagrams.interface = v6->ipi6_ifindex;
    datagrams.local =
        to_addr(sockaddr_in6{AF_INET6, port, 0, v6->ipi6_addr}).on_interface(v6->ipi6_ifindex);
  }
}

}  // namespace

Result<UdpSocket> UdpSocket::bind(const SocketAddr& addr, Port port) {
  os::Fd fd = KIV_TRY(
      os::owned(::socket(addr.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  if (addr.family() == IpFamily::v4) {
    KIV_TRY(os::set_option(fd, IPPROTO_IP, IP_PKTINFO, 1));
  } else {
    KIV_TRY(os::set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1));
    // Set before binding, where it lets an IPv4 socket hold the same port beside this one.
    KIV_TRY(os::set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1));
  }
  if (port == Port::shared) {
    KIV_TRY(os::set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1));
    KIV_TRY(os::set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1));
  }
  KIV_TRY(os::checked(::bind(fd.get(), addr.data(), addr.size())));

  // Large enough for either family. Asking the system is what turns port 0 into the port it chose.
  sockaddr_in6 bound{};
  socklen_t size = sizeof bound;
  KIV_TRY(os::checked(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size)));
  return UdpSocket(std::move(fd), to_addr(bound));
}

std::optional<Datagrams> UdpSocket::receive(std::span<char> buffer) const {
  sockaddr_in6 from{};
  iovec payload{buffer.data(), buffer.size()};
  Notes notes;
  msghdr message{&from, sizeof from, &payload, 1, notes.bytes, sizeof notes.bytes};
  const ssize_t length = ::recvmsg(fd_.get(), &message, 0);
  if (length < 0) return std::nullopt;

  Datagrams datagrams{
      .local = local_, .remote = to_addr(from), .bytes = std::string_view(buffer.data(), length)};
  // Without the note the message is a single datagram, and its size is the whole length. With 3000
  // bytes and a note of 1200, for_each() yields 1200, 1200 and 600.
  datagrams.size = find_note<int>(message, SOL_UDP, UDP_GRO).value_or(length);
  read_destination(message, datagrams);
  return datagrams;
}

Result<> UdpSocket::send(const Datagrams& datagrams) const {
  const auto& [local, remote, interface, bytes, size] = datagrams;
  iovec payload{const_cast<char*>(bytes.data()), bytes.size()};
  Notes notes;
  msghdr message{const_cast<sockaddr*>(remote.data()), remote.size(), &payload, 1, notes.bytes, 0};
  if (local.family() == IpFamily::v4) {
    const in_pktinfo source{static_cast<int>(interface), local.ipv4()};
    add_note(message, IPPROTO_IP, IP_PKTINFO, source);
  } else {
    add_note(message, IPPROTO_IPV6, IPV6_PKTINFO, in6_pktinfo{local.ipv6(), interface});
  }
  // Only for more than one datagram: the system then cuts the message every `size` bytes.
  if (size < bytes.size()) {
    add_note(message, SOL_UDP, UDP_SEGMENT, static_cast<std::uint16_t>(size));
  }
  return os::checked(::sendmsg(fd_.get(), &message, 0));
}

}  // namespace kiv::transport
