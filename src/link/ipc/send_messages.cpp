#include "link/ipc/send_messages.h"

#include "base/json/shape.h"

namespace kiv::ipc {

const json::Shape<SendReq>& shape_of(json::For<SendReq>) {
  static const json::Shape<SendReq> shape{
      json::required("target", &SendReq::target),
      json::optional("from", &SendReq::from),
      json::required("body", &SendReq::body),
      json::defaulted("window", &SendReq::window),
      json::omittable("ephemeral", &SendReq::ephemeral),
      json::defaulted("native", &SendReq::native),
      json::optional("json_payload", &SendReq::json_payload),
      json::omittable("user_msg", &SendReq::user_msg),
      json::optional("reply_to", &SendReq::reply_to),
  };
  return shape;
}

const json::Shape<SendLine>& shape_of(json::For<SendLine>) {
  static const json::Shape<SendLine> shape{json::required("text", &SendLine::text)};
  return shape;
}

const json::Shape<SendBegun>& shape_of(json::For<SendBegun>) {
  static const json::Shape<SendBegun> shape{
      json::required("from", &SendBegun::from),
      json::required("event", &SendBegun::event),
      json::optional("proven", &SendBegun::proven),
      json::optional("origin", &SendBegun::origin),
  };
  return shape;
}

const json::Shape<SendDone>& shape_of(json::For<SendDone>) {
  static const json::Shape<SendDone> shape{
      json::required("word", &SendDone::word),  json::defaulted("target", &SendDone::target),
      json::omittable("node", &SendDone::node), json::omittable("detail", &SendDone::detail),
      json::optional("seal", &SendDone::seal),  json::omittable("size", &SendDone::size),
  };
  return shape;
}

}  // namespace kiv::ipc
