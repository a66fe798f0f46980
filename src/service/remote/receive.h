// Takes in a message from another node: past the gate, once only, and down the first open road.
#pragma once

#include "core/home/home.h"
#include "core/mail/fate.h"
#include "core/peer/wan_message.h"

namespace kiv::remote {

// Typed, listened, drained, spooled or duplicate when the target has it; refused by the gate; or
// no_perch, when it has no perch here or its spool fails. `sender_node` is as the connection proved
// it; all of the message is unchecked. Any number of threads may call it at once.
mail::Fate receive_wan(const Home& home, const peer::WanMessage& message,
                       const NodeId& sender_node);

}  // namespace kiv::remote
