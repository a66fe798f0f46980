#include "core/mail/frame_ticket.h"

#include "base/os/file.h"

namespace kiv::mail {
namespace {

// A connection on the loopback is told by its two ports while both ends are open, which is as long
// as a ticket is of use. One that a killed sender leaves behind is taken by the next connection
// between the same two ports.
Path ticket_at(const Path& perch, const os::SocketAddr& listener, const os::SocketAddr& sender) {
  return perch / fmt::format(".frame-{}-{}", listener.port(), sender.port());
}

}  // namespace

Result<FrameTicket> FrameTicket::issue(const Path& perch, const os::Socket& connection) {
  const os::SocketAddr listener = KIV_TRY(connection.peer_address());
  const os::SocketAddr sender = KIV_TRY(connection.local_address());
  Path path = ticket_at(perch, listener, sender);
  KIV_TRY(os::write_file(path, ""));
  return FrameTicket(std::move(path));
}

// A ticket that cannot be removed is still there, so no listener can have claimed it either.
bool FrameTicket::withdraw() const { return os::remove_file_if_present(path_).value_or(true); }

Result<bool> claim_ticket(const Path& perch, const os::Socket& connection) {
  const os::SocketAddr listener = KIV_TRY(connection.local_address());
  const os::SocketAddr sender = KIV_TRY(connection.peer_address());
  return os::remove_file_if_present(ticket_at(perch, listener, sender));
}

}  // namespace kiv::mail
