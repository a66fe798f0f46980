#include "core/mail/frame_ticket.h"

#include <tuple>

#include "base/os/clock.h"
#include "base/os/file.h"

namespace kiv::mail {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view ticket_prefix = ".frame-";
// Far beyond the longest that a sender holds a ticket, which for the largest frame is minutes.
constexpr std::chrono::milliseconds stale_after = 1h;

// A connection on the loopback is told by its two ports while both ends are open, which is as long
// as a ticket is of use. One that a killed sender leaves behind is taken by the next connection
// between the same two ports.
Path ticket_at(const home::Perch& perch, const os::SocketAddr& listener,
               const os::SocketAddr& sender) {
  return perch.dir() / fmt::format("{}{}-{}", ticket_prefix, listener.port(), sender.port());
}

}  // namespace

Result<FrameTicket> FrameTicket::issue(const home::Perch& perch, const os::Socket& connection) {
  const os::SocketAddr listener = KIV_TRY(connection.peer_address());
  const os::SocketAddr sender = KIV_TRY(connection.local_address());
  Path path = ticket_at(perch, listener, sender);
  KIV_TRY(os::write_file(path, ""));
  return FrameTicket(std::move(path));
}

// A ticket that cannot be removed is still there, so no listener can have claimed it either.
bool FrameTicket::withdraw() const { return os::remove_file_if_present(path_).value_or(true); }

Result<bool> claim_ticket(const home::Perch& perch, const os::Socket& connection) {
  const os::SocketAddr listener = KIV_TRY(connection.local_address());
  const os::SocketAddr sender = KIV_TRY(connection.peer_address());
  return os::remove_file_if_present(ticket_at(perch, listener, sender));
}

Result<bool> has_ticket(const home::Perch& perch, const os::Socket& connection) {
  const os::SocketAddr listener = KIV_TRY(connection.local_address());
  const os::SocketAddr sender = KIV_TRY(connection.peer_address());
  return os::exists(ticket_at(perch, listener, sender));
}

void sweep_stale_tickets(const home::Perch& perch) {
  const auto entries = os::list_directory(perch.dir());
  if (!entries) return;
  const std::uint64_t now_ms = os::now_ms();
  for (const os::DirectoryEntry& entry : *entries) {
    if (!entry.name.starts_with(ticket_prefix)) continue;
    const auto info = os::file_info(entry.path);
    if (info && info->modified_ms() + stale_after.count() < now_ms) {
      std::ignore = os::remove_file(entry.path);
    }
  }
}

}  // namespace kiv::mail
