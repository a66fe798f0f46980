#include "core/peer/serve_probe.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Tagged<ServeProbeRecord>& shape_of(json::For<ServeProbeRecord>) {
  using R = ServeProbeRecord;
  // clang-format off
  static const json::Tagged<R> shape{"ServeProbeRecord", "kind", {
      json::when<R::Request>("request", {json::required("serve_probe", &R::Request::serve_probe)}),
      json::when<R::Reply>("reply", {json::required("serving", &R::Reply::serving)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::peer
