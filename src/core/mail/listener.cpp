#include "core/mail/listener.h"

#include <tuple>

#include "base/os/output.h"
#include "core/home/address_registry.h"
#include "core/home/spool.h"

namespace kiv::mail {

using namespace std::chrono_literals;

Result<PollListener> PollListener::bind_blocking(const Home& home, const PerchName& id,
                                                 os::Duration poll_timeout) {
  auto socket = KIV_TRY(with_context("Failed to bind TCP listener", os::Listener::bind_loopback()));
  const std::string address = fmt::format("127.0.0.1:{}", socket.port());
  KIV_TRY(with_context("Failed to register address", home::register_address(home, id, address)));
  return PollListener(home, id, poll_timeout, std::move(socket));
}

PollListener::PollListener(Home home, PerchName id, os::Duration poll_timeout, os::Listener socket)
    : home_(std::move(home)),
      id_(std::move(id)),
      poll_timeout_(poll_timeout),
      socket_(std::move(socket)) {}

PollListener::~PollListener() {
  if (socket_.fd().get() < 0) return;  // Moved from.
  std::ignore = home::unregister_address(home_, id_);
  while (const auto connection = socket_.accept(0s)) {
    if (const auto message = read_message(connection->fd())) keep_for_later(*message);
  }
}

std::optional<Message> PollListener::check_message_blocking() const {
  const auto connection = socket_.accept(poll_timeout_);
  if (!connection) return std::nullopt;
  auto message = read_message(connection->fd());
  return message ? std::optional(*std::move(message)) : std::nullopt;
}

void PollListener::keep_for_later(const Message& message) const {
  const auto kept =
      home::spool_message_at(home_.resolve_perch_path(id_), message.from, message.body);
  if (!kept)
    os::report("SPOOL_FAIL:{}: lost a message from {}: {}", id_, message.from, kept.error());
}

}  // namespace kiv::mail
