// What listings ask of other nodes. Each starts the daemon if need be and blocks its thread; any
// failure gives the neutral answer, so that one unreachable node never fails a listing.
#pragma once

#include <string_view>

#include "core/home/home.h"
#include "core/peer/presence_probe.h"

namespace kiv::remote {

// The stages show in the roster trace, which is the only record of why it answers `unknown`.
peer::Presence probe_presence(const Home& home, std::string_view node,
                              const peer::PresenceRecord& probe);

// Whether the node says that it is a member of the subnet, and has not detached.
bool probe_node_serving(const Home& home, std::string_view node, std::string_view subnet);

}  // namespace kiv::remote
