// Opens the stream of an attachment. Even a session on this node is reached as a peer's would be:
// the broker dials itself, and the brain serves the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/attach/client.h"
#include "app/attach/owner.h"
#include "service/hosting/session_probe.h"

namespace kiv::attach {

// The id in an address; the text itself when it is no address. A target that equals it is bare.
std::string canonical_wire_id(std::string_view target);

struct Established {
  ipc::BrokerClient brain;  // Subscribed to the stream, which ends when this is dropped.
  std::uint64_t stream = 0;
  std::uint64_t next_op_id = 0;
  std::optional<std::string> remote;  // The label of the session's node, unless that is this one.
  std::string audience;               // The session's endpoint, whom pasted paths are served to.
};

// The text of the first two is for the user, and the command succeeds.
enum class EstablishFail { guidance, daemon_down, failed };

// Uses the probe's connection when given one. The request has been sent, but not yet answered.
Result<Established, ErrorOf<EstablishFail>> establish_attach(
    const Home& home, const AttachRequest& request, const OwnerResolver& resolver,
    std::optional<hosting::SessionProbe> probe = std::nullopt);

}  // namespace kiv::attach
