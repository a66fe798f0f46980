/*
 * Maps WanMessage and its reply to plain JSON objects, which have no `kind`: the caller has to
 * know which of the two it reads.
 */
#include "core/peer/wan_message.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Shape<WanMessage>& shape_of(json::For<WanMessage>) {
  static const json::ObjectShape<WanMessage> shape{
      json::required("target", &WanMessage::target),
      json::required("from", &WanMessage::from),
      json::required("body", &WanMessage::body),
      json::required("op_id", &WanMessage::op_id),
      json::optional("sender_proven", &WanMessage::sender_proven),
      json::optional("sender_origin", &WanMessage::sender_origin),
  };
  return shape;
}

// An unknown word is read like any other, but a missing `outcome` is refused.
const json::Shape<WanReply>& shape_of(json::For<WanReply>) {
  static const json::ObjectShape<WanReply> shape{
      json::required("outcome", &WanReply::outcome),
  };
  return shape;
}

}  // namespace kiv::peer
