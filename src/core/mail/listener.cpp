#include "core/mail/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <tuple>

#include "base/os/poll.h"
#include "base/os/socket_owner.h"
#include "base/os/this_process.h"
#include "base/text/binary.h"
#include "core/home/address_registry.h"
#include "core/home/perch.h"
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

// Whether the frame is taken, and then whether its sender left a ticket for it. Without one, a
// frame is taken only from a sender of an earlier build: see claim_ticket.
std::optional<bool> may_take_frame(const home::Perch& perch, const os::Socket& connection) {
  if (const auto ticket = has_ticket(perch, connection); ticket && *ticket) return true;
  if (held_by_a_trusted_account(connection)) return false;
  return std::nullopt;
}

constexpr std::size_t length_bytes = 4;
constexpr std::size_t read_slice_bytes = 64 << 10;
// Beyond so many frames on their way at once, more connections wait to be accepted.
constexpr std::size_t most_arriving = 64;

// How many bytes the frame takes, its length included, once that much has come.
std::optional<std::size_t> frame_size(std::string_view bytes) {
  if (bytes.size() < length_bytes) return std::nullopt;
  return length_bytes + text::from_big_endian<std::uint32_t>(bytes.substr(0, length_bytes));
}

}  // namespace

Result<PollListener> PollListener::bind_blocking(const Home& home, const PerchName& id,
                                                 os::Duration poll_timeout) {
  auto socket = KIV_TRY(with_context("Failed to bind TCP listener", os::Listener::bind_loopback()));
  sweep_stale_tickets(home::Perch(home, id));
  const std::string address = fmt::format("127.0.0.1:{}", socket.port());
  KIV_TRY(with_context("Failed to register address", home::register_address(home, id, address)));
  return PollListener(home, id, poll_timeout, std::move(socket));
}

PollListener::PollListener(Home home, PerchName id, os::Duration poll_timeout, os::Listener socket)
    : home_(std::move(home)),
      id_(std::move(id)),
      perch_(home::Perch(home_, id_)),
      poll_timeout_(poll_timeout),
      socket_(std::move(socket)) {}

PollListener::~PollListener() {
  if (socket_.fd().get() < 0) return;  // Moved from.
  std::ignore = home::unregister_address(home_, id_);
  for (const Arriving& arriving : arriving_) refuse(arriving.connection);
  while (const auto connection = socket_.accept(0s)) refuse(*connection);
}

std::optional<LiveMessage> PollListener::check_message_blocking() const {
  const os::Deadline until = poll_timeout_;
  do {
    drop_overdue();
    std::vector<pollfd> watched;
    os::Deadline wake = until;
    for (const Arriving& arriving : arriving_) {
      watched.push_back({.fd = arriving.connection.fd().get(), .events = POLLIN, .revents = 0});
      wake = std::min(wake, arriving.deadline);
    }
    const bool accepting = arriving_.size() < most_arriving;
    watched.push_back({.fd = accepting ? socket_.fd().get() : -1, .events = POLLIN, .revents = 0});
    if (!os::poll(watched, wake).value_or(false)) continue;
    // From the last, so that dropping one leaves the places of those before it.
    for (std::size_t index = arriving_.size(); index-- > 0;) {
      if (watched[index].revents == 0) continue;
      if (auto live = read_more(index)) return live;
    }
    if (watched.back().revents != 0) {
      if (auto live = accept_waiting()) return live;
    }
  } while (!until.passed());
  return std::nullopt;
}

std::optional<LiveMessage> PollListener::accept_waiting() const {
  while (arriving_.size() < most_arriving) {
    auto connection = socket_.accept(0s);
    if (!connection) return std::nullopt;
    if (!held_by_a_trusted_account(*connection)) {
      refuse(*connection);
      continue;
    }
    arriving_.push_back({*std::move(connection), frame_patience, {}});
    // Its frame has mostly come with it.
    if (auto live = read_more(arriving_.size() - 1)) return live;
  }
  return std::nullopt;
}

// Reads what has come, and never waits for more.
Result<> PollListener::read_available(Arriving& arriving) const {
  while (true) {
    const auto size = frame_size(arriving.bytes);
    if (size && *size - length_bytes > max_frame_bytes) {
      return fail(ErrorKind::invalid_data, "message too large");
    }
    const std::size_t wanted = size.value_or(length_bytes);
    const std::size_t had = arriving.bytes.size();
    if (had == wanted && size) return {};
    arriving.bytes.resize(had + std::min(wanted - had, read_slice_bytes));
    const auto count = os::read_some(arriving.connection.fd(),
                                     std::span(arriving.bytes).subspan(had), os::Instant{});
    arriving.bytes.resize(had + count.value_or(0));
    if (!count) return fail(count.error());
    if (*count == 0) return fail(ErrorKind::unexpected_eof, "the sender is gone");
  }
}

std::optional<LiveMessage> PollListener::read_more(std::size_t index) const {
  Arriving& arriving = arriving_[index];
  const Result<> read = read_available(arriving);
  if (!read && read.error().kind == ErrorKind::timed_out) return std::nullopt;
  std::optional<LiveMessage> live;
  if (read) {
    auto message = decode_frame(std::string_view(arriving.bytes).substr(length_bytes));
    const auto ticketed = message ? may_take_frame(perch_, arriving.connection) : std::nullopt;
    if (ticketed)
      live = LiveMessage{*std::move(message), std::move(arriving.connection), *ticketed};
  }
  if (!live) refuse(arriving.connection);
  arriving_.erase(arriving_.begin() + static_cast<std::ptrdiff_t>(index));
  return live;
}

void PollListener::drop_overdue() const {
  std::erase_if(arriving_, [](const Arriving& arriving) {
    if (!arriving.deadline.passed()) return false;
    refuse(arriving.connection);
    return true;
  });
}

// A ticket that cannot be removed is still there for the sender to withdraw, as it does once it
// stops waiting, so the message is its to keep.
bool PollListener::take(LiveMessage live) const {
  return !live.ticketed || claim_ticket(perch_, live.connection).value_or(false);
}

}  // namespace kiv::mail
