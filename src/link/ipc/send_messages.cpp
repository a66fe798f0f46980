/*
 * Gives SendLine and SendBegun their JSON forms, each built once and returned by reference.
 */
#include "link/ipc/send_messages.h"

#include "base/json/shape.h"

namespace kiv::ipc {

const json::Shape<SendLine>& shape_of(json::For<SendLine>) {
  static const json::Shape<SendLine> shape{json::required("text", &SendLine::text)};
  return shape;
}

// A reader must allow for proven and origin being absent, each independently of the other.
const json::Shape<SendBegun>& shape_of(json::For<SendBegun>) {
  static const json::Shape<SendBegun> shape{
      json::required("from", &SendBegun::from),
      json::required("event", &SendBegun::event),
      json::optional("proven", &SendBegun::proven),
      json::optional("origin", &SendBegun::origin),
  };
  return shape;
}

}  // namespace kiv::ipc
