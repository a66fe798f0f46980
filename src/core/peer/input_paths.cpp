#include "core/peer/input_paths.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Shape<InputPathRequest>& shape_of(json::For<InputPathRequest>) {
  static const json::ObjectShape<InputPathRequest> shape{
      json::required("receipt_id", &InputPathRequest::receipt_id),
      json::required("session", &InputPathRequest::session),
      json::required("paths", &InputPathRequest::paths),
      json::required("received_at_ms", &InputPathRequest::received_at_ms),
  };
  return shape;
}

const json::Tagged<InputPathOutcome>& shape_of(json::For<InputPathOutcome>) {
  using R = InputPathOutcome;
  // clang-format off
  static const json::Tagged<R> shape{"InputPathOutcome", "outcome", {
      json::when<R::Registered>("registered", {
          json::required("url", &R::Registered::url),
          json::required("expires_at_ms", &R::Registered::expires_at_ms)}),
      json::when<R::Missing>("missing"),
      json::when<R::Declined>("declined", {json::required("reason", &R::Declined::reason)}),
      json::when<R::Unanswered>("unanswered", {json::required("reason", &R::Unanswered::reason)}),
  }};
  // clang-format on
  return shape;
}

const json::Shape<InputPathResult>& shape_of(json::For<InputPathResult>) {
  static const json::ObjectShape<InputPathResult> shape{
      json::required("path", &InputPathResult::path),
      json::required("outcome", &InputPathResult::outcome),
  };
  return shape;
}

const json::Shape<InputPathReply>& shape_of(json::For<InputPathReply>) {
  static const json::ObjectShape<InputPathReply> shape{
      json::required("receipt_id", &InputPathReply::receipt_id),
      json::required("results", &InputPathReply::results),
  };
  return shape;
}

}  // namespace kiv::peer
