#include "link/ipc/handshake.h"

#include <unistd.h>

#include "base/json/shape.h"
#include "base/text/quote.h"
#include "core/privilege/target_user.h"

namespace kiv::ipc {
namespace {

constexpr std::uint32_t min_supported_version = 1;

std::string_view display(Role role) { return role == Role::broker ? "Broker" : "Brain"; }

// A client talks only to its own user's or root's listener, and a process that stays root also to
// the daemon of the user whom it acts for. A listener serves only its own user's or root's clients.
// `own`: this process's effective user.
bool may_listen(uid_t uid, uid_t own) {
  return uid == own || uid == 0 || (own == 0 && privilege::root_acts_for(uid));
}
bool may_connect(uid_t uid, uid_t own) { return uid == own || uid == 0; }

Result<os::PeerCredentials> check_peer(const os::Socket& socket, uid_t own,
                                       bool (*allowed)(uid_t, uid_t)) {
  const auto peer = socket.peer_credentials();
  if (!peer) {
    return fail(ErrorKind::permission_denied, "cannot identify the socket's peer: {}",
                peer.error());
  }
  if (allowed(peer->uid, own)) return *peer;
  return fail(ErrorKind::permission_denied,
              "the socket's peer is a process of another user (uid {}, pid {})", peer->uid,
              peer->pid);
}

Result<FrameStream> connect_checked(std::string_view socket_name, os::Deadline deadline) {
  FrameStream stream(KIV_TRY(os::Socket::connect_abstract(socket_name, deadline)));
  KIV_TRY(check_peer(stream.socket(), ::geteuid(), may_listen));
  return stream;
}

}  // namespace

const json::Names<Role>& shape_of(json::For<Role>) {
  static const json::Names<Role> names{{Role::broker, "broker"}, {Role::brain, "brain"}};
  return names;
}

const json::Shape<Hello>& shape_of(json::For<Hello>) {
  static const json::Shape<Hello> shape{
      json::required("protocol_version", &Hello::protocol_version),
      json::required("role", &Hello::role),
  };
  return shape;
}

Result<FrameStream> connect_local(std::string_view socket_name, os::Deadline deadline) {
  FrameStream stream = KIV_TRY(connect_checked(socket_name, deadline));
  KIV_TRY(stream.write_frame(Hello{}, deadline));
  return stream;
}

Result<FrameStream> connect_local(std::string_view socket_name, os::Deadline deadline,
                                  const Frame& request, os::Duration patience) {
  FrameStream stream = KIV_TRY(connect_checked(socket_name, deadline));
  KIV_TRY(stream.write_while_receiving(Hello{}, request, patience));
  return stream;
}

Result<Hello> recv_hello(FrameStream& stream, Role expected, os::Deadline deadline) {
  const uid_t own = ::geteuid();
  const os::PeerCredentials peer = KIV_TRY(check_peer(stream.socket(), own, may_connect));
  stream.set_checked_peer(peer, peer.uid == own);
  Envelope first = KIV_TRY(stream.read_frame(deadline));
  if (!first.is<Hello>()) {
    return fail(ErrorKind::invalid_data, "expected hello frame, got kind {}",
                text::quote(first.kind));
  }
  const Hello hello = KIV_TRY(first.take<Hello>());
  if (hello.protocol_version < min_supported_version) {
    return fail(ErrorKind::invalid_data, "peer protocol version {} below minimum supported {}",
                hello.protocol_version, min_supported_version);
  }
  if (hello.role != expected) {
    return fail(ErrorKind::invalid_data, "expected peer role {}, got {}", display(expected),
                display(hello.role));
  }
  return hello;
}

}  // namespace kiv::ipc
