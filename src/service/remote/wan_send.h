// Sends a message to an endpoint on another node. Nothing is printed.
#pragma once

#include <string>

#include "core/home/home.h"
#include "core/peer/wan_message.h"
#include "core/protocol/address.h"

namespace kiv::remote {

struct WanSendOutcome {
  enum class Kind {
    // The owner was asked.
    sent,  // The text is its word: "delivered", "spooled" or "duplicate".
    refused,
    no_perch,
    unconfirmed,
    peer_silent,
    // It was not, or not to the end.
    ambiguous,  // With a text.
    no_route,   // The id's row is this node's own.
    unknown,    // Neither a registry nor our own records name it (in its subnet, if it names one).
    excluded,   // By this node's own visibility settings.
    failed,     // With a text.
  };

  Kind kind;
  std::string text;
  std::string node;
};

// The message's `target` and `op_id` are filled in here. A target that no registry lists goes to
// the node that our own records name, if that node is a member of the target's subnet, when the
// target names one. The daemon is started only once there is a node to go to.
WanSendOutcome wan_send(const Home& home, const protocol::Address& target,
                        peer::WanMessage message);

}  // namespace kiv::remote
