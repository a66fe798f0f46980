#include "core/peer/digest_pull.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Tagged<DigestPullRecord>& shape_of(json::For<DigestPullRecord>) {
  using R = DigestPullRecord;
  // clang-format off
  static const json::Tagged<R> shape{"DigestPullRecord", "kind", {
      json::when<R::Request>("request", {
          json::required("endpoint", &R::Request::endpoint),
          json::required("digest_pull", &R::Request::digest_pull),
          json::optional("window_turns", &R::Request::window_turns),
          json::required("op_id", &R::Request::op_id)}),
      json::when<R::Reply>("reply", {
          json::required("outcome", &R::Reply::outcome),
          json::required("payload", &R::Reply::payload)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::peer
