// Opens an attachment. A session on another node is reached over a stream to that node, whose
// brain serves it; one on this node through the broker itself, which hosts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/attach/client.h"
#include "app/attach/owner.h"
#include "core/peer/attach.h"
#include "service/hosting/session_probe.h"

namespace kiv::attach {

// The id in an address; the text itself when it is no address. A target that equals it is bare.
std::string canonical_wire_id(std::string_view target);

// A session of this node: the client takes the seat itself, on its own connection to the broker.
struct LocalSeat {
  PerchName endpoint;
  std::uint64_t session_id = 0;
  std::string by;  // This node's id, as a peer's would name its own.
  peer::AttachRecord::Request request;
  // Asked before the terminal is raw: the gate's first read in a process may have something to say.
  bool admitted = false;
};

struct Established {
  ipc::BrokerClient
      broker;  // Subscribed to the stream, or bound to the local session; dropped, it ends.
  std::uint64_t stream = 0;  // 0 for a local seat.
  std::uint64_t next_op_id = 0;
  std::optional<std::string> remote;  // The label of the session's node, unless that is this one.
  std::string audience;               // The session's endpoint, whom pasted paths are served to.
  std::optional<LocalSeat> local;     // Its request is sent once the pump runs.
};

// The text of the first two is for the user, and the command succeeds.
enum class EstablishFail { guidance, daemon_down, failed };

// Uses the probe's connection when given one. A stream's request has been sent, but not yet
// answered.
Result<Established, ErrorOf<EstablishFail>> establish_attach(
    const Home& home, const AttachRequest& request, const OwnerResolver& resolver,
    std::optional<hosting::SessionProbe> probe = std::nullopt);

}  // namespace kiv::attach
