#include "core/peer/presence_probe.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Shape<PresenceRecord>& shape_of(json::For<PresenceRecord>) {
  static const json::ObjectShape<PresenceRecord> shape{
      json::required("kind", &PresenceRecord::kind),
      json::required("id", &PresenceRecord::id),
      json::required("asker", &PresenceRecord::asker),
      json::optional("asker_node_claimed", &PresenceRecord::asker_node_claimed),
      json::required("target", &PresenceRecord::target),
  };
  return shape;
}

const json::Names<Presence>& shape_of(json::For<Presence>) {
  using enum Presence;
  static const json::Names<Presence> known{
      {listening, "listening"}, {busy, "busy"}, {offline, "offline"}, {unknown, "unknown"}};
  static const auto names = known.otherwise(unknown).strings_only();
  return names;
}

const json::Shape<PresenceReply>& shape_of(json::For<PresenceReply>) {
  static const json::ObjectShape<PresenceReply> shape{
      json::required("presence", &PresenceReply::presence),
  };
  return shape;
}

}  // namespace kiv::peer
