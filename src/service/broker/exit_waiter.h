// The end of a session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/os/stop_flag.h"
#include "link/terminal/drain.h"
#include "service/broker/session.h"

namespace kiv::broker {

class Broker;

// Once the program has ended, starts the thread that takes the session out of the table, lets the
// last output through and then sends every subscriber "exit". It begins once `listed` is set, so
// that even a program that ends at once is found in the table.
Result<> start_exit_waiter(Broker& broker, SessionRef session, terminal::Drain drain,
                           std::shared_ptr<const os::StopFlag> listed);

// For a session that is not in the table: stops its threads, clears its stamps and sends "exit".
// Doing so twice does no harm.
void end_session(Broker& broker, const HostedSession& session, std::optional<std::int32_t> code);

// For the daemon's end: the sessions take no more input. Returns when the messages that they had
// accepted and not typed are back in their spools.
void respool_untyped_messages(Broker& broker);

// Kills what is left of a zombie session, and returns when it has left the table.
void reap_zombie(Broker& broker, const HostedSession& session);

}  // namespace kiv::broker
