#include "core/peer/fork.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Shape<ForkRecord>& shape_of(json::For<ForkRecord>) {
  static const json::ObjectShape<ForkRecord> shape{
      json::required("kind", &ForkRecord::kind),
      json::required("op_id", &ForkRecord::op_id),
      json::required("source", &ForkRecord::source),
      json::required("new_id", &ForkRecord::new_id),
      json::required("subnet", &ForkRecord::subnet),
      json::optional("requester_node_claimed", &ForkRecord::requester_node_claimed),
  };
  return shape;
}

const json::Shape<ForkReply>& shape_of(json::For<ForkReply>) {
  static const json::ObjectShape<ForkReply> shape{
      json::required("outcome", &ForkReply::outcome),
      json::optional("detail", &ForkReply::detail),
  };
  return shape;
}

}  // namespace kiv::peer
