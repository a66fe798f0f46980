// Asks a node how present one of its endpoints is. A probe that its gate refuses gets no reply.
#pragma once

#include <optional>
#include <string>

#include "base/json/fwd.h"

namespace kiv::peer {

struct PresenceRecord {
  std::string kind = "presence";
  std::string id;
  std::string asker;
  std::optional<std::string> asker_node_claimed;
  std::string target;
};

// Its token is json::name_of(presence). A token that this release does not know reads as `unknown`.
enum class Presence { listening, busy, offline, unknown };

struct PresenceReply {
  Presence presence = Presence::unknown;
};

const json::Shape<PresenceRecord>& shape_of(json::For<PresenceRecord>);
const json::Names<Presence>& shape_of(json::For<Presence>);
const json::Shape<PresenceReply>& shape_of(json::For<PresenceReply>);

}  // namespace kiv::peer
