#include "core/mail/listener.h"

#include <sys/socket.h>

#include <tuple>

#include "base/os/output.h"
#include "base/os/socket_owner.h"
#include "base/os/this_process.h"
#include "core/home/address_registry.h"
#include "core/home/spool.h"
#include "core/mail/frame_ticket.h"

namespace kiv::mail {
namespace {

using namespace std::chrono_literals;

// The sending command has been through the access gate, so a frame from a process of this account,
// or of root, is taken. Any other account could write one under any sender's name. So could a
// process that closed its socket before it was asked, which is why a sender waits for the close.
bool held_by_a_trusted_account(const os::Socket& connection) {
  const auto owner = os::peer_socket_owner(connection);
  return owner && *owner && os::is_own_or_root(**owner);
}

// Closes the connection with a reset, which its sender tells apart from a frame taken.
std::nullopt_t refuse(const os::Socket& connection) {
  std::ignore =
      os::set_option(connection.fd(), SOL_SOCKET, SO_LINGER, linger{.l_onoff = 1, .l_linger = 0});
  return std::nullopt;
}

// Without a ticket, a frame is taken only from a sender of an earlier build: see claim_ticket.
bool may_take_frame(const Path& perch, const os::Socket& connection) {
  const auto ticket = has_ticket(perch, connection);
  return (ticket && *ticket) || held_by_a_trusted_account(connection);
}

std::optional<LiveMessage> read_frame(const Path& perch, os::Socket connection) {
  if (!held_by_a_trusted_account(connection)) return refuse(connection);
  auto message = read_message(connection.fd());
  if (!message || !may_take_frame(perch, connection)) return refuse(connection);
  return LiveMessage{*std::move(message), std::move(connection)};
}

}  // namespace

Result<PollListener> PollListener::bind_blocking(const Home& home, const PerchName& id,
                                                 os::Duration poll_timeout) {
  auto socket = KIV_TRY(with_context("Failed to bind TCP listener", os::Listener::bind_loopback()));
  sweep_stale_tickets(home.resolve_perch_path(id));
  const std::string address = fmt::format("127.0.0.1:{}", socket.port());
  KIV_TRY(with_context("Failed to register address", home::register_address(home, id, address)));
  return PollListener(home, id, poll_timeout, std::move(socket));
}

PollListener::PollListener(Home home, PerchName id, os::Duration poll_timeout, os::Listener socket)
    : home_(std::move(home)),
      id_(std::move(id)),
      perch_(home_.resolve_perch_path(id_)),
      poll_timeout_(poll_timeout),
      socket_(std::move(socket)) {}

PollListener::~PollListener() {
  if (socket_.fd().get() < 0) return;  // Moved from.
  std::ignore = home::unregister_address(home_, id_);
  while (const auto connection = socket_.accept(0s)) refuse(*connection);
}

std::optional<LiveMessage> PollListener::check_message_blocking() const {
  auto connection = socket_.accept(poll_timeout_);
  return connection ? read_frame(perch_, *std::move(connection)) : std::nullopt;
}

void PollListener::take(LiveMessage live) const {
  std::ignore = claim_ticket(perch_, live.connection);
}

void PollListener::keep_for_later(const Message& message) const {
  const auto kept = home::spool_message_at(perch_, message.from, message.body);
  if (!kept)
    os::report("SPOOL_FAIL:{}: lost a message from {}: {}", id_, message.from, kept.error());
}

}  // namespace kiv::mail
