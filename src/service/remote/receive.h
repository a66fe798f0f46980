// Takes in a message from another node: past the gate, once only, and down the first open road.
#pragma once

#include <string_view>

#include "core/home/home.h"
#include "core/peer/wan_message.h"

namespace kiv::remote {

// Gives one of peer::wan_outcome. `sender_node` is as the connection proved it; all of the message
// is unchecked. Any number of threads may call it at once.
std::string_view receive_wan(const Home& home, const peer::WanMessage& message,
                             const NodeId& sender_node);

}  // namespace kiv::remote
