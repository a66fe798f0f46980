#include "core/trust/pre_auth.h"

#include "base/json/shape.h"

namespace kiv::trust {

const json::Names<PreAuthKey>& shape_of(json::For<PreAuthKey>) {
  using enum PreAuthKey;
  static const json::Names<PreAuthKey> names{{knock, "knock"}, {code, "code"}};
  return names;
}

const json::Names<PreAuthSide>& shape_of(json::For<PreAuthSide>) {
  using enum PreAuthSide;
  static const json::Names<PreAuthSide> names{{opens_own_side, "opens-own-side"},
                                              {requests_reverse, "requests-reverse"}};
  return names;
}

const json::Shape<MutualPreAuth>& shape_of(json::For<MutualPreAuth>) {
  static const json::Shape<MutualPreAuth> shape{
      json::defaulted("kind", &MutualPreAuth::kind),
      json::required("key_id", &MutualPreAuth::key_id).alias("knock_id"),
      json::defaulted("side", &MutualPreAuth::side),
      json::required("owner", &MutualPreAuth::owner),
      json::required("subject", &MutualPreAuth::subject),
      json::omittable("surfaces", &MutualPreAuth::surfaces),
      json::omittable("answerer_node", &MutualPreAuth::answerer_node),
      json::omittable("consumed", &MutualPreAuth::consumed),
  };
  return shape;
}

}  // namespace kiv::trust
