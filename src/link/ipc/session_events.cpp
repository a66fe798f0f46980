/*
 * Lists the JSON fields of the events that a session's subscribers receive, pairing each key with
 * a struct member in a static built on the first call. Every event requires a session_id, which
 * tells a client with several sessions whose event it is.
 */
#include "link/ipc/session_events.h"

#include "base/json/shape.h"

namespace kiv::ipc {

// The struct holds the plain bytes; json::base64 converts them between the member and the data_b64
// key.
const json::Shape<OutputEvent>& shape_of(json::For<OutputEvent>) {
  static const json::Shape<OutputEvent> shape{
      json::required("session_id", &OutputEvent::session_id),
      json::required("seq", &OutputEvent::seq),
      json::required("data_b64", &OutputEvent::data, json::base64),
      json::omittable("sync", &OutputEvent::sync),
  };
  return shape;
}

// Has the same keys as OutputEvent but no codec on data_b64, so the text passes through as it is.
// A key changed in one shape must change in the other, since both describe the same frame.
const json::Shape<CodedOutputEvent>& shape_of(json::For<CodedOutputEvent>) {
  static const json::Shape<CodedOutputEvent> shape{
      json::required("session_id", &CodedOutputEvent::session_id),
      json::required("seq", &CodedOutputEvent::seq),
      json::required("data_b64", &CodedOutputEvent::data_b64),
      json::omittable("sync", &CodedOutputEvent::sync),
  };
  return shape;
}

const json::Shape<AppliedEvent>& shape_of(json::For<AppliedEvent>) {
  static const json::Shape<AppliedEvent> shape{
      json::required("session_id", &AppliedEvent::session_id),
      json::required("op_id", &AppliedEvent::op_id),
      json::defaulted("applied_now", &AppliedEvent::applied_now),
  };
  return shape;
}

const json::Shape<SizeEvent>& shape_of(json::For<SizeEvent>) {
  static const json::Shape<SizeEvent> shape{
      json::required("session_id", &SizeEvent::session_id),
      json::required("rows", &SizeEvent::rows),
      json::required("cols", &SizeEvent::cols),
  };
  return shape;
}

const json::Shape<DisplacedEvent>& shape_of(json::For<DisplacedEvent>) {
  static const json::Shape<DisplacedEvent> shape{
      json::required("session_id", &DisplacedEvent::session_id),
      json::required("by", &DisplacedEvent::by),
  };
  return shape;
}

const json::Shape<ViewerEvictedEvent>& shape_of(json::For<ViewerEvictedEvent>) {
  static const json::Shape<ViewerEvictedEvent> shape{
      json::required("session_id", &ViewerEvictedEvent::session_id),
  };
  return shape;
}

// The code is an optional, so an exit without one stays distinct from an exit with code 0.
const json::Shape<ExitEvent>& shape_of(json::For<ExitEvent>) {
  static const json::Shape<ExitEvent> shape{
      json::required("session_id", &ExitEvent::session_id),
      json::nullable("code", &ExitEvent::code),
  };
  return shape;
}

}  // namespace kiv::ipc
