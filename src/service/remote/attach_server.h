// Serves one attachment: the session's events go down the peer's stream, and what the peer types
// goes to the session. A client on this node is a peer too, over the loopback.
#pragma once

#include <functional>
#include <string>

#include "core/home/home.h"
#include "service/dispatch/attach_route.h"

namespace kiv::remote {

// They are called on the attachment's thread.
struct ControlHooks {
  std::function<void(const PerchName& endpoint)> taken;
  // Not when another takes over.
  std::function<void(const PerchName& endpoint)> left;
};

// Returns when the attachment is over: "Refused", "Exited(Some(0))", "Detached" or "Displaced".
// A stream can be served again from its start, as by a new brain: no input is applied twice.
Result<std::string> serve_attach(const Home& home, const ControlHooks& hooks,
                                 dispatch::InboundStream& stream,
                                 const dispatch::AttachTarget& target);

// For the table of families. An endpoint wakes when it gets a controller, and rests when that
// leaves.
dispatch::Server attach_server(const Home& home);

}  // namespace kiv::remote
