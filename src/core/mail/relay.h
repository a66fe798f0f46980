// The receiving loop of a listening endpoint: it hands its owner what arrives live and what waits
// in the spool, but for the active_only messages.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/os/stop_flag.h"
#include "base/sqlite/database.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/mail/listener.h"

namespace kiv::mail {

// How the relay's owner takes a message, on the relay's thread.
//
// `show` fails when it can show no more, as on a closed output. The relay then returns that message
// and the rest of its batch to the spool, and passes the error on. Drop the relay before ending the
// process, so that the senders of frames that still wait learn at once to spool them.
//
// `note`, when given, follows once the message is the owner's for good: its sender's ticket taken,
// or its claim in the spool settled. Between showing and that, a process that is killed has the
// message shown again, so whatever takes time and can wait (history, the bus) goes there.
struct Deliver {
  using Show = std::function<Result<>(const Message&)>;
  using Note = std::function<void(const Message&)>;

  template <std::invocable<const Message&> F>
  Deliver(F show) : show(std::move(show)) {}  // NOLINT(google-explicit-constructor)
  Deliver(Show show, Note note) : show(std::move(show)), note(std::move(note)) {}

  Show show;
  Note note;
};

// Shows claimed messages in order, and returns to the perch's spool those that it could not show.
// A held claim is settled as soon as its message has been shown.
Result<> show_claimed(const home::Perch& perch, std::vector<home::SpooledMsg> rows,
                      const Deliver& deliver);

// retain_deliverable, for held claims: those that it leaves out are settled.
std::vector<home::SpooledMsg> retain_deliverable_held(const Home& home, const home::Perch& perch,
                                                      std::vector<home::SpooledMsg> rows);

struct RelayOptions {
  // Also the longest that a spooled message waits.
  os::Duration poll_timeout = std::chrono::milliseconds(200);
  // Leaves out spooled notices that are no longer live. See notif_gate.h.
  bool gates_notices = true;
};

// A relay keeps a connection to its spool open for as long as it lives, made before it listens. The
// shared index of the spool's log then stays built, and no later opening of the spool, its own or a
// sender's, has to rebuild it. Whoever rebuilds it holds the spool's write lock meanwhile, and a
// listener stopped at that moment (as ctrl-Z or a debugger stops it) would hold every sender's
// write for as long as it stayed stopped. Past that, a relay takes the write lock only when there
// is a row to take. A spool that cannot be opened is held by none, and met as ever at each drain.
class Relay {
 public:
  static Result<Relay> bind(const Home& home, const PerchName& id,
                            const RelayOptions& options = {});

  // These fail only as `deliver` does. A spool that cannot be read is tried again in the next pass.

  // What the spool holds, oldest first. Gives the number handed over.
  Result<std::size_t> drain_backlog(const Deliver& deliver) const;
  // One pass: a live message if one comes within the poll timeout, then the backlog.
  Result<> pump_once(const Deliver& deliver) const;
  // The backlog, then one pass.
  Result<> run_once(const Deliver& deliver) const;
  // The backlog, then pass after pass.
  Result<> run(const os::StopFlag& stop, const Deliver& deliver) const;

 private:
  Relay(Home home, home::Perch perch, bool gates_notices, std::optional<sqlite::Database> spool,
        PollListener listener);

  Result<> show_live(LiveMessage live, const Deliver& deliver) const;
  void keep_unshown(LiveMessage live) const;
  // Settles, unshown, the rows that are copies of messages shown live, and leaves out of `rows`.
  void settle_shown_copies(std::vector<home::SpooledMsg>& rows, const Deliver& deliver) const;

  // A message shown live whose sender stopped waiting before it was taken. The sender keeps it in
  // the spool, the very frame that it sent, and that copy is settled as this relay's when it comes.
  struct ShownLive {
    Message message;
    os::Deadline forgotten;
  };

  Home home_;
  home::Perch perch_;
  bool gates_notices_;
  std::optional<sqlite::Database> spool_;  // Only held, never used.
  PollListener listener_;
  mutable std::vector<ShownLive> shown_live_;
};

}  // namespace kiv::mail
