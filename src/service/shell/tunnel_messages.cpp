#include "service/shell/tunnel_messages.h"

#include "base/json/shape.h"

namespace kiv::shell {

const json::Names<TunnelEnd>& shape_of(json::For<TunnelEnd>) {
  static const json::Names<TunnelEnd> names{{TunnelEnd::owner, "Owner"},
                                            {TunnelEnd::shell, "Shell"}};
  return names;
}

const json::Shape<TunnelEnsureReq>& shape_of(json::For<TunnelEnsureReq>) {
  static const json::Shape<TunnelEnsureReq> shape{
      json::required("owner", &TunnelEnsureReq::owner),
      json::required("shell_id", &TunnelEnsureReq::shell_id),
      json::required("token", &TunnelEnsureReq::token),
  };
  return shape;
}

const json::Shape<TunnelEnsured>& shape_of(json::For<TunnelEnsured>) {
  static const json::Shape<TunnelEnsured> shape{
      json::optional("streams", &TunnelEnsured::streams),
      json::optional("error", &TunnelEnsured::error),
  };
  return shape;
}

const json::Shape<TunnelResolveReq>& shape_of(json::For<TunnelResolveReq>) {
  static const json::Shape<TunnelResolveReq> shape{
      json::required("owner", &TunnelResolveReq::owner),
      json::required("shell_id", &TunnelResolveReq::shell_id),
      json::required("end", &TunnelResolveReq::end),
      json::required("token", &TunnelResolveReq::token),
  };
  return shape;
}

const json::Shape<TunnelResult>& shape_of(json::For<TunnelResult>) {
  static const json::Shape<TunnelResult> shape{
      json::optional("stream_id", &TunnelResult::stream_id),
  };
  return shape;
}

const json::Shape<TunnelSendReq>& shape_of(json::For<TunnelSendReq>) {
  static const json::Shape<TunnelSendReq> shape{
      json::required("stream_id", &TunnelSendReq::stream_id),
      json::required("data_b64", &TunnelSendReq::data_b64),
      json::required("finish", &TunnelSendReq::finish),
  };
  return shape;
}

const json::Shape<TunnelSent>& shape_of(json::For<TunnelSent>) {
  static const json::Shape<TunnelSent> shape{json::optional("error", &TunnelSent::error)};
  return shape;
}

const json::Shape<TunnelRecvReq>& shape_of(json::For<TunnelRecvReq>) {
  static const json::Shape<TunnelRecvReq> shape{
      json::required("stream_id", &TunnelRecvReq::stream_id),
  };
  return shape;
}

const json::Shape<TunnelRecvResult>& shape_of(json::For<TunnelRecvResult>) {
  static const json::Shape<TunnelRecvResult> shape{
      json::required("data_b64", &TunnelRecvResult::data_b64),
      json::required("finished", &TunnelRecvResult::finished),
      json::optional("error", &TunnelRecvResult::error),
  };
  return shape;
}

const json::Shape<TunnelClearReq>& shape_of(json::For<TunnelClearReq>) {
  static const json::Shape<TunnelClearReq> shape{
      json::required("owner", &TunnelClearReq::owner),
      json::required("shell_id", &TunnelClearReq::shell_id),
  };
  return shape;
}

}  // namespace kiv::shell
