#include "core/peer/seal_feed.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Tagged<SealWireRecord>& shape_of(json::For<SealWireRecord>) {
  using R = SealWireRecord;
  // clang-format off
  static const json::Tagged<R> shape{"SealWireRecord", "kind", {
      json::when<R::Seal>("seal", {json::required("record", &R::Seal::record)}),
      json::when<R::SealEnrollment>("seal_enrollment", {
          json::required("record", &R::SealEnrollment::record)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::peer
