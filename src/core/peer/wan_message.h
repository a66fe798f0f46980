// A message for an endpoint on another node, and the one reply to it.
#pragma once

#include <optional>
#include <string>

#include "base/json/fwd.h"

namespace kiv::peer {

struct WanMessage {
  std::string target;
  std::string from;
  std::string body;   // Event text, ready to deliver.
  std::string op_id;  // By which the receiver knows a repeat.
  // The endpoint in whose session the sender ran, when it has a perch on the sending node.
  std::optional<std::string> sender_proven;
  std::optional<std::string> sender_origin;  // "user" or "agent"
};

namespace wan_outcome {
inline constexpr char delivered[] = "delivered";
inline constexpr char spooled[] = "spooled";
inline constexpr char duplicate[] = "duplicate";
inline constexpr char refused[] = "refused";
inline constexpr char no_perch[] = "no_perch";
}  // namespace wan_outcome

struct WanReply {
  std::string outcome;
};

const json::Shape<WanMessage>& shape_of(json::For<WanMessage>);
const json::Shape<WanReply>& shape_of(json::For<WanReply>);

}  // namespace kiv::peer
