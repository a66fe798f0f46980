// Keys for a session, from whichever thread reads them for a connection: that connection's own, or
// the network host's, which types a stream's keys for the connection that serves the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/text/result.h"
#include "link/ipc/operation.h"
#include "service/broker/client.h"

namespace kiv::broker {

struct Typing {
  std::uint64_t session_id = 0;
  std::string bytes;
  std::optional<std::uint64_t> op_id;
  std::optional<ipc::Minter> minter;
  bool ack = false;
};

// Types them as `conn` asked: an attachment's (Minter::rc) only while it holds the controller's
// seat, and once for each operation id. Fails with the refusal that the connection is to hear, and
// with `ack` also for keys that found no room. Gives whether they were typed now, or were a repeat:
// none without an operation id, or for keys that found no room unasked. It never waits for the
// terminal.
Result<std::optional<bool>> type_keys(Broker& broker, const Conn& conn, Typing typing);

}  // namespace kiv::broker
