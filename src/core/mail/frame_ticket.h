// Who owns a frame on its way over a loopback connection.
//
// Before it writes the frame, the sender leaves an empty ticket in the receiver's perch, named for
// that one connection. Whichever side takes the ticket away owns the message: the listener, once it
// has shown it, or the sender, once it stops waiting for an answer, to spool it. A file is removed
// only once, and a listener shows only a frame whose ticket is there, so a frame is shown and
// spooled both only when the sender gives up in the moment between the showing and the taking.
#pragma once

#include <utility>

#include "base/os/path.h"
#include "base/os/socket.h"
#include "core/home/perch.h"

namespace kiv::mail {

// The sender's side, for a connected socket.
class FrameTicket {
 public:
  static Result<FrameTicket> issue(const home::Perch& perch, const os::Socket& connection);

  // True when the ticket was still there, so that the message is the sender's to spool. A sender
  // closes its socket first: see claim_ticket.
  bool withdraw() const;

 private:
  explicit FrameTicket(Path path) : path_(std::move(path)) {}

  Path path_;
};

// The listener's side, for an accepted connection: whether it took the ticket. False when there is
// none, because the sender withdrew it or made none. Only a sender that has closed its socket
// withdraws, so a frame without a ticket from a sender still waiting on the other end is one from
// an earlier build, which made none.
Result<bool> claim_ticket(const home::Perch& perch, const os::Socket& connection);
// Whether there is one to claim.
Result<bool> has_ticket(const home::Perch& perch, const os::Socket& connection);

// Removes the tickets that senders killed on the way have left behind. A ticket that a sender still
// holds is never that old: every wait of a sender has a deadline.
void sweep_stale_tickets(const home::Perch& perch);

}  // namespace kiv::mail
