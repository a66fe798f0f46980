#include "core/peer/knock.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Shape<KnockRecord>& shape_of(json::For<KnockRecord>) {
  static const json::ObjectShape<KnockRecord> shape{
      json::required("kind", &KnockRecord::kind),
      json::required("id", &KnockRecord::id),
      json::required("knocker", &KnockRecord::knocker),
      json::optional("knocker_node_claimed", &KnockRecord::knocker_node_claimed),
      json::required("target", &KnockRecord::target),
      json::omittable("surfaces", &KnockRecord::surfaces),
      json::omittable("mutual", &KnockRecord::mutual),
      json::omittable("as_user", &KnockRecord::as_user),
  };
  return shape;
}

const json::Shape<KnockReply>& shape_of(json::For<KnockReply>) {
  static const json::ObjectShape<KnockReply> shape{
      json::required("outcome", &KnockReply::outcome),
  };
  return shape;
}

const json::Shape<AnswerRecord>& shape_of(json::For<AnswerRecord>) {
  static const json::ObjectShape<AnswerRecord> shape{
      json::required("kind", &AnswerRecord::kind),
      json::required("id", &AnswerRecord::id),
      json::required("answerer", &AnswerRecord::answerer),
      json::optional("answerer_node_claimed", &AnswerRecord::answerer_node_claimed),
      json::required("outcome", &AnswerRecord::outcome),
  };
  return shape;
}

const json::Shape<AnswerReply>& shape_of(json::For<AnswerReply>) {
  static const json::ObjectShape<AnswerReply> shape{
      json::required("outcome", &AnswerReply::outcome),
  };
  return shape;
}

}  // namespace kiv::peer
