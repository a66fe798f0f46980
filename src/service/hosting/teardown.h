// Ends the session that the daemon hosts for an endpoint, and sees whether it went.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "base/os/this_process.h"
#include "core/home/home.h"

namespace kiv::hosting {

struct TeardownVerdict {
  enum class Kind {
    // With these two the broker lists no session, or cannot be reached.
    not_hosted,  // Nor does the endpoint's record say that the daemon controls one.
    no_session,  // Though the record says so.

    confirmed,    // The broker lists it no more.
    stale_row,    // It is still listed, but its process is gone.
    unconfirmed,  // It may be running still: do not stamp the endpoint down.
  };

  Kind kind = Kind::not_hosted;
  std::optional<os::Pid> pid;  // Of the last two; a stale row always has it.

  bool operator==(const TeardownVerdict&) const = default;
};

// Any session that the broker lists for the endpoint is ended, whatever the record says: one that
// never bound has left no mark there. Waits for about `bound` at most.
TeardownVerdict teardown_hosted_session(const Home& home, const PerchName& id,
                                        os::Duration bound = std::chrono::seconds(15));

// What the command `verb` ("STOP") says of an unconfirmed teardown, and of a stale row.
std::string timeout_line(std::string_view verb, std::string_view id, std::optional<os::Pid> pid);
std::string stale_row_line(std::string_view verb, std::string_view id, os::Pid pid);

}  // namespace kiv::hosting
