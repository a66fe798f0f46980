#include "core/peer/shell_link.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Tagged<ShellLinkRecord>& shape_of(json::For<ShellLinkRecord>) {
  using R = ShellLinkRecord;
  // clang-format off
  static const json::Tagged<R> shape{"ShellLinkRecord", "kind", {
      json::when<R::Request>("request", {
          json::required("owner", &R::Request::owner),
          json::required("shell_ref", &R::Request::shell_ref),
          json::required("action", &R::Request::action),
          json::required("args", &R::Request::args),
          json::required("op_id", &R::Request::op_id)}),
      json::when<R::Reply>("reply", {
          json::required("outcome", &R::Reply::outcome),
          json::required("detail", &R::Reply::detail)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::peer
