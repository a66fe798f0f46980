#include "base/os/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/os/poll.h"
#include "base/os/socket_addr.h"

namespace kiv::os {
namespace {

using namespace std::chrono_literals;

// The kernel answers while it takes the request; this only bounds a kernel that does not.
constexpr auto answer_patience = 1s;

void put(const SocketAddr& address, __be16& port, __be32 (&host)[4]) {
  port = htons(address.port());
  if (address.family() == IpFamily::v4) {
    std::memcpy(host, &address.ipv4(), sizeof address.ipv4());
  } else {
    std::memcpy(host, &address.ipv6(), sizeof address.ipv6());
  }
}

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Asks for the one socket whose own end is `peer` and whose other end is `local`.
Request request_for(const SocketAddr& local, const SocketAddr& peer) {
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = peer.family() == IpFamily::v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  put(peer, request.body.id.idiag_sport, request.body.id.idiag_src);
  put(local, request.body.id.idiag_dport, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

Result<std::optional<uid_t>> read_answer(const Fd& diag) {
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  KIV_TRY(wait_readable(diag, answer_patience));
  const ssize_t got =
      retry_interrupted([&] { return ::recv(diag.get(), buffer.data(), buffer.size(), 0); });
  if (got < 0) return fail(os_error());
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
  if (!NLMSG_OK(header, static_cast<unsigned>(got))) {
    return fail(ErrorKind::invalid_data, "short answer from the socket diagnostics");
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (error->error == -ENOENT) return std::nullopt;
    errno = -error->error;
    return fail(os_error());
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return fail(ErrorKind::invalid_data, "unexpected answer from the socket diagnostics");
  }
  const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A socket without an inode has no file, so no process holds it; its uid then reads as root's.
  if (socket->idiag_inode == 0) return std::nullopt;
  return socket->idiag_uid;
}

Result<std::optional<uid_t>> ask(const Request& request) {
  const Fd diag = KIV_TRY(
      owned(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG)));
  sockaddr_nl kernel{.nl_family = AF_NETLINK};
  KIV_TRY(checked(::sendto(diag.get(), &request, sizeof request, 0,
                           reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel)));
  return read_answer(diag);
}

}  // namespace

Result<std::optional<uid_t>> peer_socket_owner(FdRef connection) {
  const SocketAddr local = KIV_TRY(local_address_of(connection));
  const SocketAddr peer = KIV_TRY(peer_address_of(connection));
  return ask(request_for(local, peer));
}

// The kernel looks a socket up as it would for a packet from the request's other end: with no
// connection from the unspecified address, that finds the listener which takes new connections to
// the port, one bound to the address or to all of them.
Result<std::optional<uid_t>> listening_socket_owner(FdRef connection) {
  const SocketAddr listening = KIV_TRY(peer_address_of(connection));
  return ask(request_for(SocketAddr::any(listening.family()), listening));
}

}  // namespace kiv::os
