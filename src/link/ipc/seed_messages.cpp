/*
 * Gives TakeReq its JSON form, a parent's pid under one required key.
 */
#include "link/ipc/seed_messages.h"

#include "base/json/shape.h"

namespace kiv::ipc {

const json::Shape<TakeReq>& shape_of(json::For<TakeReq>) {
  static const json::Shape<TakeReq> shape{json::required("parent_pid", &TakeReq::parent_pid)};
  return shape;
}

}  // namespace kiv::ipc
