// The gate that every delivery, and every request of a peer, passes on its way to an endpoint.
// It reads the files afresh each time, and says on standard error why it refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "core/home/home.h"

namespace kiv::trust {

struct RosterStore;
struct SubnetStore;

enum class GateVerdict {
  admit_local,        // From this node, with no rule involved.
  admit_reply,        // A reply to what the target itself sent.
  admit_rule,         // By a rule about the sender's endpoint or node.
  admit_subnet_rule,  // By a rule about a subnet.
  admit_posture,      // By a mode, or by default.
  refused,
};

struct GateRequest {
  // A checked name, since rules are matched byte for byte: "./bob" would reach bob's perch past
  // bob's rules. Empty for a request that concerns the node and no endpoint.
  PerchName target;
  std::string_view sender_node;
  std::string_view surface;
  bool is_reply = false;                   // See classify_inbound.
  std::optional<std::string_view> sender;  // The proven sending endpoint.
  std::optional<std::string_view> origin;  // Anything but "user" is an agent.
};

// While the access store is unreadable, only replies and senders on this node pass.
GateVerdict access_check_with_sender(const Home& home, const GateRequest& request);

// For a request of which only the sending node is known.
GateVerdict access_check(const Home& home, const PerchName& target, std::string_view sender_node,
                         std::string_view surface);

// For a sender on this node. Whatever is delivered to an admitted sender soon after is a reply.
GateVerdict admit_local_delivery(const Home& home, const PerchName& target,
                                 std::string_view surface, std::optional<std::string_view> sender,
                                 const os::Clock& clock);

// This node's key. Never creates one.
std::optional<NodeId> local_node_hex(const Home& home);

// Those of our subnets in which the node is a member.
std::vector<std::string> subnets_of(const RosterStore& roster, const SubnetStore& subnets,
                                    std::string_view node);

}  // namespace kiv::trust
