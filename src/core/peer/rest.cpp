#include "core/peer/rest.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Tagged<RestRecord>& shape_of(json::For<RestRecord>) {
  using R = RestRecord;
  // clang-format off
  static const json::Tagged<R> shape{"RestRecord", "kind", {
      json::when<R::Request>("request", {
          json::required("endpoint", &R::Request::endpoint),
          json::required("event", &R::Request::event),
          json::required("op_id", &R::Request::op_id)}),
      json::when<R::Reply>("reply", {
          json::required("outcome", &R::Reply::outcome),
          json::required("detail", &R::Reply::detail)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::peer
