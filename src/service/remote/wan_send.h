// Sends a message to an endpoint on another node. Nothing is printed.
#pragma once

#include <string>

#include "core/home/home.h"
#include "core/mail/fate.h"
#include "core/peer/wan_message.h"
#include "core/protocol/address.h"

namespace kiv::remote {

// Once the owner was asked, its fate (unconfirmed or peer_silent where it gave none) and `node`,
// its key. Before that: not_listening when the id's row is this node's own; unknown when neither a
// registry nor our own records name it (in its subnet, if it names one); excluded by this node's
// own visibility settings; ambiguous, or unreached when it never reached the owner, with a detail;
// broken_off, with a detail, when the exchange failed once the message may have gone.
struct WanSendOutcome {
  mail::Outcome outcome;
  std::string node;
};

// The message's `target` and `op_id` are filled in here. A target that no registry lists goes to
// the node that our own records name, if that node is a member of the target's subnet, when the
// target names one. The daemon is started only once there is a node to go to.
WanSendOutcome wan_send(const Home& home, const protocol::Address& target,
                        peer::WanMessage message);

}  // namespace kiv::remote
