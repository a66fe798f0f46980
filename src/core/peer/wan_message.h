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

// The receiver's fate for the message, as a word. It is kept as it came, since a newer node may
// say one that this release does not know; what each means is the sender's to read.
struct WanReply {
  std::string outcome;
};

const json::Shape<WanMessage>& shape_of(json::For<WanMessage>);
const json::Shape<WanReply>& shape_of(json::For<WanReply>);

}  // namespace kiv::peer
