/*
 * Describes to the JSON layer how the two messages of a redemption map to fields. Each shape is a
 * function-local static, built on the first call and shared by reference afterwards.
 */
#include "core/peer/redeem.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Shape<RedeemRecord>& shape_of(json::For<RedeemRecord>) {
  // The quoted names are the wire format, so renaming a member must leave them alone.
  static const json::ObjectShape<RedeemRecord> shape{
      json::required("kind", &RedeemRecord::kind),
      json::required("id", &RedeemRecord::id),
      json::required("code", &RedeemRecord::code),
      json::required("redeemer", &RedeemRecord::redeemer),
      json::optional("redeemer_node_claimed", &RedeemRecord::redeemer_node_claimed),
      json::omittable("as_user", &RedeemRecord::as_user),
  };
  return shape;
}

const json::Shape<RedeemReply>& shape_of(json::For<RedeemReply>) {
  // Only the outcome is required, since a refusal has nothing else to give; is_grant checks for
  // the target afterwards.
  static const json::ObjectShape<RedeemReply> shape{
      json::required("outcome", &RedeemReply::outcome),
      json::optional("target", &RedeemReply::target),
      json::omittable("granted", &RedeemReply::granted),
      json::omittable("admit_node", &RedeemReply::admit_node),
      json::omittable("reverse_opened", &RedeemReply::reverse_opened),
      json::omittable("reverse_requested", &RedeemReply::reverse_requested),
  };
  return shape;
}

}  // namespace kiv::peer
