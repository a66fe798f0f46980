/*
 * Opens, connects and accepts stream sockets, and asks the kernel about their ends. A name or a
 * spelled address first becomes an Address, whose family then selects the kind of socket and how
 * it is connected. Sockets are created non-blocking and close-on-exec. Only a connect that has to
 * wait makes one blocking for a while, and it is non-blocking again before the caller gets it.
 * Errors at any step return early, and the owning Fd closes the descriptor.
 */
#include "base/os/socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "base/os/poll.h"
#include "base/os/socket_addr.h"

namespace kiv::os {
namespace {

constexpr int socket_flags = SOCK_CLOEXEC | SOCK_NONBLOCK;

// The members share their first bytes, so the family can be read through `any` whichever was
// filled in. `size` is how much of the union the kernel is to read.
struct Address {
  union {
    sockaddr_un local{};
    sockaddr_in v4;
    sockaddr_in6 v6;
    sockaddr any;
  };
  socklen_t size = 0;
};

Result<Address> abstract_address(std::string_view name) {
  Address address;
  // One byte of sun_path goes to the leading NUL, so on Linux, where it has 108, a name has at
  // most 107.
  if (name.size() >= sizeof address.local.sun_path || name.contains('\0')) {
    return fail(ErrorKind::invalid_input, "invalid local socket name");
  }
  address.local.sun_family = AF_UNIX;
  name.copy(address.local.sun_path + 1, name.size());
  // The length is part of an abstract name, as the kernel does not stop at a NUL: counting the
  // unused rest of sun_path would give another name. A name of 4 bytes makes 2 + 1 + 4 = 7.
  address.size = offsetof(sockaddr_un, sun_path) + 1 + name.size();
  return address;
}

Result<Address> tcp_address(std::string_view spelling) {
  const SocketAddr parsed = KIV_TRY(SocketAddr::parse(spelling));
  Address address;
  address.size = parsed.size();
  std::memcpy(&address.v6, parsed.data(), parsed.size());
  return address;
}

// Never zero, which would mean no limit.
timeval time_left(Deadline deadline) {
  using std::chrono::microseconds;
  // Rounded down and one added: 1.5 s left gives 1'500'001, so 1 s and 500'001 us, and nothing
  // left gives 1 us.
  const auto left = std::chrono::floor<microseconds>(deadline.remaining()).count() + 1;
  return {.tv_sec = left / 1'000'000, .tv_usec = left % 1'000'000};
}

// A blocking connect with a time limit, since poll cannot wait for room in a Unix backlog.
Result<> connect_blocking(FdRef socket, const Address& address, Deadline deadline) {
  // SO_SNDTIMEO limits a connect only on a blocking socket. A failure below leaves it blocking,
  // and both callers then drop it.
  KIV_TRY(set_nonblocking(socket, false));
  while (true) {
    // Set anew in each round, so that a connect taken up again after a signal gets only the time
    // that remains.
    KIV_TRY(set_option(socket, SOL_SOCKET, SO_SNDTIMEO, time_left(deadline)));
    if (::connect(socket.get(), &address.any, address.size) == 0) break;
    // EAGAIN is a Unix backlog still full at the limit; EINPROGRESS and EALREADY are a TCP
    // handshake still under way, which the next connect goes on waiting for.
    const bool unfinished =
        errno == EINTR || errno == EAGAIN || errno == EINPROGRESS || errno == EALREADY;
    if (!unfinished) return fail(os_error());
    if (deadline.passed()) return fail(ErrorKind::timed_out, "connection timed out");
  }
  return set_nonblocking(socket);
}

// A Unix socket connects at once while its listener's backlog has room, so the caller's first write
// can follow the connect with nothing in between.
Result<> connect_to(FdRef socket, const Address& address, Deadline deadline) {
  if (address.any.sa_family == AF_UNIX) {
    if (::connect(socket.get(), &address.any, address.size) == 0) return {};
    // EAGAIN alone means a full backlog, which is worth waiting for. Other errors, such as a
    // refusal, are final.
    if (errno != EAGAIN) return fail(os_error());
  }
  return connect_blocking(socket, address, deadline);
}

Result<Fd> new_stream(const Address& address) {
  return owned(::socket(address.any.sa_family, SOCK_STREAM | socket_flags, 0));
}

using Name = int (*)(int, sockaddr*, socklen_t*);

Result<SocketAddr> address_of(FdRef socket, Name name) {
  // Large enough for an address of any family, so a Unix socket's fits as well and is then refused
  // by from_system.
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  KIV_TRY(checked(name(socket.get(), reinterpret_cast<sockaddr*>(&storage), &size)));
  const auto address = SocketAddr::from_system(reinterpret_cast<const sockaddr*>(&storage));
  if (!address) return fail(ErrorKind::invalid_input, "not a TCP connection");
  return *address;
}

Result<Fd> listen_on(const Address& address) {
  Fd socket = KIV_TRY(owned(::socket(address.any.sa_family, SOCK_STREAM | socket_flags, 0)));
  // Lets a TCP port be bound again while old connections on it are still in TIME_WAIT.
  KIV_TRY(set_option(socket, SOL_SOCKET, SO_REUSEADDR, 1));
  KIV_TRY(checked(::bind(socket.get(), &address.any, address.size)));
  // The kernel cuts the backlog down to its largest.
  KIV_TRY(checked(::listen(socket.get(), INT_MAX)));
  return socket;
}

}  // namespace

// Every Socket is made here, so a write to a closed peer gives EPIPE instead of ending the
// process.
Socket::Socket(Fd fd) : fd_(std::move(fd)) { ignore_sigpipe(); }

Result<Socket> Socket::connect_abstract(std::string_view name, Deadline deadline) {
  const Address address = KIV_TRY(abstract_address(name));
  Socket socket(KIV_TRY(new_stream(address)));
  KIV_TRY(connect_to(socket.fd(), address, deadline));
  return socket;
}

Result<Socket> Socket::connect_tcp(std::string_view address, Deadline deadline) {
  const Address parsed = KIV_TRY(tcp_address(address));
  Socket socket(KIV_TRY(new_stream(parsed)));
  KIV_TRY(connect_to(socket.fd(), parsed, deadline));
  return socket;
}

Result<std::pair<Socket, Socket>> Socket::pair() {
  int ends[2];
  KIV_TRY(checked(::socketpair(AF_UNIX, SOCK_STREAM | socket_flags, 0, ends)));
  return std::pair(Socket(Fd(ends[0])), Socket(Fd(ends[1])));
}

Result<PeerCredentials> Socket::peer_credentials() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  KIV_TRY(checked(::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size)));
  return PeerCredentials{static_cast<Pid>(peer.pid), peer.uid, peer.gid};
}

Result<Fd> Socket::peer_process_handle() const {
  // The option's number, which C libraries older than the kernels that have it do not name.
  constexpr int peer_pidfd = 77;
  int handle = -1;
  socklen_t size = sizeof handle;
  if (::getsockopt(fd_.get(), SOL_SOCKET, peer_pidfd, &handle, &size) != 0) {
    if (errno == ENOPROTOOPT) return fail(ErrorKind::unsupported, "no handle of the peer");
    return fail(os_error());
  }
  return Fd(handle);
}

Result<SocketAddr> local_address_of(FdRef connection) {
  return address_of(connection, ::getsockname);
}

Result<SocketAddr> peer_address_of(FdRef connection) {
  return address_of(connection, ::getpeername);
}

Result<SocketAddr> Socket::local_address() const { return local_address_of(fd_); }

Result<SocketAddr> Socket::peer_address() const { return peer_address_of(fd_); }

bool Socket::peer_hung_up() const {
  // The zero timeout makes this a mere look. POLLHUP and POLLERR are reported without being asked
  // for. Input that is still unread does not hide a hang-up.
  pollfd watched{.fd = fd_.get(), .events = POLLRDHUP, .revents = 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Socket::shutdown() const { ::shutdown(fd_.get(), SHUT_RDWR); }

void Socket::shutdown_writing() const { ::shutdown(fd_.get(), SHUT_WR); }

Result<Listener> Listener::bind_abstract(std::string_view name) {
  const Address address = KIV_TRY(abstract_address(name));
  return Listener(KIV_TRY(listen_on(address)), 0);
}

Result<Listener> Listener::bind_loopback(std::uint16_t port) {
  Address address = KIV_TRY(tcp_address(fmt::format("127.0.0.1:{}", port)));
  Fd socket = KIV_TRY(listen_on(address));
  // Reads back the port that the kernel chose if `port` was 0. The size is both the room offered,
  // as tcp_address set it, and the length returned.
  KIV_TRY(checked(::getsockname(socket.get(), &address.any, &address.size)));
  return Listener(std::move(socket), ntohs(address.v4.sin_port));
}

Result<Socket> Listener::accept(Deadline deadline) const {
  // The listener does not block: one that is told to be readable is not asked again.
  while (true) {
    // The flags are given again, since on Linux an accepted socket does not inherit them from its
    // listener.
    const int accepted = ::accept4(fd_.get(), nullptr, nullptr, socket_flags);
    if (accepted >= 0) return Socket(Fd(accepted));
    // These three leave the listener usable: nobody waits, a signal came, or a connection was gone
    // before it was taken. Another thread may also win the race after the wait, so the loop asks
    // again.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return fail(os_error());
    KIV_TRY(wait_readable(fd_, deadline));
  }
}

}  // namespace kiv::os
