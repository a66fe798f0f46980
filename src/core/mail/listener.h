// The loopback port on which an endpoint takes its messages live.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/os/socket.h"
#include "core/home/home.h"
#include "core/home/perch.h"
#include "core/mail/wire.h"

namespace kiv::mail {

// A message that came live, with the connection that brought it. It is not yet taken from its
// sender: see PollListener::take. Dropped untaken, it is left to the sender, which spools it.
struct LiveMessage {
  Message message;
  os::Socket connection;
  // A sender of an earlier build leaves no ticket, and counts the message delivered once the
  // connection closes.
  bool ticketed = true;
};

// Registered under the endpoint's id for as long as it lives, in place of any earlier listener. For
// one thread at a time. It takes frames only from processes of its own account and of root, and
// only those that their senders have not taken back (see frame_ticket.h). It leaves each connection
// whose frame it has taken to be closed by whoever shows the message, and resets any other.
class PollListener {
 public:
  static Result<PollListener> bind_blocking(const Home& home, const PerchName& id,
                                            os::Duration poll_timeout);

  PollListener(PollListener&&) noexcept = default;
  PollListener& operator=(PollListener&&) = delete;
  // Unregisters, and then resets the connections that still wait, whose senders spool their frames.
  ~PollListener();

  // Waits for one frame, at most the poll timeout. Connections are read side by side, each within
  // its own deadline, so a slow one holds up no other. A frame that is damaged, is not whole in
  // time, comes from an account that it does not trust, or was taken back by a sender that stopped
  // waiting, is dropped, and its connection reset.
  std::optional<LiveMessage> check_message_blocking() const;
  // Once the message has been shown, or kept: takes it from its sender and closes the connection.
  // The sender counts it delivered only then. False when the sender stopped waiting first, and
  // keeps the message itself, in this endpoint's spool. Should this process end between showing and
  // taking, the message is shown and spooled both, which is better than neither.
  bool take(LiveMessage live) const;

 private:
  PollListener(Home home, PerchName id, os::Duration poll_timeout, os::Listener socket);

  // A connection whose frame is on its way.
  struct Arriving {
    os::Socket connection;
    os::Deadline deadline;
    std::string bytes;
  };

  std::optional<LiveMessage> accept_waiting() const;
  // Fails with timed_out while more is to come.
  Result<> read_available(Arriving& arriving) const;
  // The frame, once it is whole. Drops the connection once it is of no more use.
  std::optional<LiveMessage> read_more(std::size_t index) const;
  void drop_overdue() const;

  Home home_;
  PerchName id_;
  home::Perch perch_;
  os::Duration poll_timeout_;
  os::Listener socket_;
  mutable std::vector<Arriving> arriving_;
};

}  // namespace kiv::mail
