// Serves one attachment over a peer's stream: the session's events go down it, and what the peer
// types goes to the session.
#pragma once

#include <string>

#include "core/home/home.h"
#include "service/dispatch/attach_route.h"
#include "service/remote/attachment.h"

namespace kiv::remote {

// Returns when the attachment is over: "Refused", "Exited(Some(0))", "Detached" or "Displaced".
// A stream can be served again from its start, as by a new brain: no input is applied twice.
Result<std::string> serve_attach(const Home& home, const ControlHooks& hooks,
                                 dispatch::InboundStream& stream,
                                 const dispatch::AttachTarget& target);

// For the table of families. An endpoint wakes when it gets a controller, and rests when that
// leaves.
dispatch::Server attach_server(const Home& home);

}  // namespace kiv::remote
