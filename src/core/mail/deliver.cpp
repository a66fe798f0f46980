#include "core/mail/deliver.h"

#include <algorithm>
#include <optional>
#include <span>

#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/os/poll.h"
#include "base/os/socket.h"
#include "base/os/socket_owner.h"
#include "base/os/this_process.h"
#include "base/os/wait_bound.h"
#include "base/text/trim.h"
#include "core/home/address_registry.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/mail/frame_ticket.h"
#include "core/mail/wire.h"
#include "core/protocol/event.h"

namespace kiv::mail {
namespace {

using namespace std::chrono_literals;

constexpr auto connect_timeout = 2s;

bool obeys_id_rule(const PerchName& id) { return protocol::validate_endpoint_id(id).has_value(); }

// A write succeeds as soon as the kernel has the bytes, so this is the last chance to learn that
// nobody will read them. A listener that ends first unregisters, then turns away what waits in its
// queue: if it is still registered now, it will come to this connection.
bool will_be_read(home::AddressBook& book, const PerchName& to, std::string_view address,
                  const os::Socket& socket) {
  return book.lookup(to) == address && !os::first_readable({socket.fd()}, 0s);
}

// The registry's row stands while its process lives, but a listener that was killed has let its
// port go, and the recorded pid may be some later process's by now: whoever listens on the port
// then would be handed the message. It goes only to a listener of this account, or of root. One of
// another account's is no listener of the endpoint's, and its row is dropped.
bool held_by_a_trusted_account(home::AddressBook& book, const PerchName& to,
                               std::string_view address, const os::Socket& socket) {
  const auto owner = os::listening_socket_owner(socket);
  if (!owner || !*owner) return false;
  if (os::is_own_or_root(**owner)) return true;
  std::ignore = book.drop(to, address);
  return false;
}

// The listener closes the connection once it has shown the frame, and resets it when it will not
// take it: it does not trust this account, which it learns from the owner of this socket, or it is
// ending. So the socket stays open until then.
// A bound that it uses up is named by the failure that meets it next.
void await_answer(const os::Socket& socket, const PerchName& to) {
  socket.shutdown_writing();
  char answer = 0;
  os::Deadline until = frame_patience;
  const auto bound = os::WaitBound::waiting();
  if (bound) until = std::min(until, *bound);
  const auto began = std::chrono::steady_clock::now();
  std::ignore = os::read_some(socket.fd(), std::span(&answer, 1), until);
  if (bound) {
    os::WaitBound::note(fmt::format("the listener of {}", to),
                        std::chrono::steady_clock::now() - began, os::WaitBound::Awaited::answer);
  }
}

// The ticket decides whose the message is. A listener that closed the connection without taking
// the ticket was killed before it took the frame, and one that has not answered may yet take it.
bool offer(std::optional<os::Socket> socket, const Home& home, const PerchName& to,
           std::string_view from, std::string_view body) {
  const auto ticket = FrameTicket::issue(home::Perch(home, to), *socket);
  if (!ticket) return false;
  if (write_message(socket->fd(), from, body)) await_answer(*socket, to);
  socket.reset();  // Before the withdrawal: see claim_ticket.
  return !ticket->withdraw();
}

}  // namespace

bool is_online(const Home& home, const PerchName& id) {
  if (!obeys_id_rule(id)) return false;
  const home::Perch perch(home, id);
  return os::exists(perch.ready_file()) && home::is_perch_alive(perch);
}

bool perch_exists(const Home& home, const PerchName& id) {
  return obeys_id_rule(id) && os::exists(home::Perch(home, id).info_file());
}

bool is_reachable(const Home& home, const PerchName& id) {
  return perch_exists(home, id) || is_online(home, id);
}

std::string prepare_body(std::string_view body) {
  return protocol::strip_receiver_composed_attrs(std::string(text::trim(body)));
}

bool deliver_tcp(const Home& home, const PerchName& to, std::string_view from,
                 std::string_view body) {
  auto book = home::AddressBook::open(home);
  if (!book) return false;
  const auto address = book->resolve(to);
  if (!address || !fits_a_frame(from, body)) return false;
  auto socket = os::Socket::connect_tcp(*address, connect_timeout);
  if (!socket || !held_by_a_trusted_account(*book, to, *address, *socket) ||
      !will_be_read(*book, to, *address, *socket)) {
    return false;
  }
  return offer(*std::move(socket), home, to, from, body);
}

}  // namespace kiv::mail
