#include "link/ipc/net_messages.h"

#include "base/json/shape.h"

namespace kiv::ipc {

const json::Names<StreamLifetime>& shape_of(json::For<StreamLifetime>) {
  static const json::Names<StreamLifetime> names{
      {StreamLifetime::durable, "durable"},
      {StreamLifetime::connection_bound, "connection-bound"},
  };
  return names;
}

const json::Shape<RelayReport>& shape_of(json::For<RelayReport>) {
  static const json::Shape<RelayReport> shape{
      json::required("server", &RelayReport::server),
      json::optional("allocation", &RelayReport::allocation),
      json::optional("failure", &RelayReport::failure),
      json::optional("doubt", &RelayReport::doubt),
  };
  return shape;
}

const json::Shape<NetStatusReply>& shape_of(json::For<NetStatusReply>) {
  static const json::Shape<NetStatusReply> shape{
      json::required("enabled", &NetStatusReply::enabled),
      json::optional("node_id_hex", &NetStatusReply::node_id_hex),
      json::defaulted("addr", &NetStatusReply::addr),
      json::defaulted("conn_count", &NetStatusReply::conn_count),
      json::defaulted("streams_held", &NetStatusReply::streams_held),
      json::defaulted("stream_seats", &NetStatusReply::stream_seats),
      json::omittable("peers", &NetStatusReply::peers),
      json::optional("bind_failure", &NetStatusReply::bind_failure),
      json::omittable("relays", &NetStatusReply::relays),
  };
  return shape;
}

const json::Shape<NetDialReq>& shape_of(json::For<NetDialReq>) {
  static const json::Shape<NetDialReq> shape{
      json::required("addr", &NetDialReq::addr),
      json::optional("op_id", &NetDialReq::op_id),
      json::optional("minter", &NetDialReq::minter),
      json::optional("reuse", &NetDialReq::reuse),
      json::optional("mint_op", &NetDialReq::mint_op),
      json::optional("open_stream", &NetDialReq::open_stream),
  };
  return shape;
}

const json::Shape<NetDialed>& shape_of(json::For<NetDialed>) {
  static const json::Shape<NetDialed> shape{
      json::required("conn_id", &NetDialed::conn_id),
      json::required("remote_id_hex", &NetDialed::remote_id_hex),
      json::optional("op_id", &NetDialed::op_id),
      json::defaulted("applied_now", &NetDialed::applied_now),
      json::defaulted("remote_addr", &NetDialed::remote_addr),
      json::optional("minted_op", &NetDialed::minted_op),
      json::optional("stream_id", &NetDialed::stream_id),
  };
  return shape;
}

const json::Shape<NetPresenceSubscribeReq>& shape_of(json::For<NetPresenceSubscribeReq>) {
  static const json::Shape<NetPresenceSubscribeReq> shape{
      json::required("from_seq", &NetPresenceSubscribeReq::from_seq),
  };
  return shape;
}

const json::Shape<NetPresenceEvent>& shape_of(json::For<NetPresenceEvent>) {
  static const json::Shape<NetPresenceEvent> shape{
      json::required("seq", &NetPresenceEvent::seq),
      json::required("kind", &NetPresenceEvent::kind),
      json::required("conn_id", &NetPresenceEvent::conn_id),
      json::required("remote_id_hex", &NetPresenceEvent::remote_id_hex),
      json::optional("reason", &NetPresenceEvent::reason),
      json::omittable("remote_addr", &NetPresenceEvent::remote_addr),
      json::optional("at_ms", &NetPresenceEvent::at_ms),
  };
  return shape;
}

const json::Shape<NetStreamOpenReq>& shape_of(json::For<NetStreamOpenReq>) {
  static const json::Shape<NetStreamOpenReq> shape{
      json::required("conn_id", &NetStreamOpenReq::conn_id),
      json::optional("op_id", &NetStreamOpenReq::op_id),
      json::optional("minter", &NetStreamOpenReq::minter),
      json::omittable("lifetime", &NetStreamOpenReq::lifetime),
  };
  return shape;
}

const json::Shape<NetStreamOpened>& shape_of(json::For<NetStreamOpened>) {
  static const json::Shape<NetStreamOpened> shape{
      json::required("stream_id", &NetStreamOpened::stream_id),
      json::required("conn_id", &NetStreamOpened::conn_id),
      json::optional("op_id", &NetStreamOpened::op_id),
      json::defaulted("applied_now", &NetStreamOpened::applied_now),
  };
  return shape;
}

const json::Shape<NetStreamSendReq>& shape_of(json::For<NetStreamSendReq>) {
  static const json::Shape<NetStreamSendReq> shape{
      json::required("stream_id", &NetStreamSendReq::stream_id),
      json::required("data_b64", &NetStreamSendReq::data, json::base64),
      json::optional("op_id", &NetStreamSendReq::op_id),
      json::optional("minter", &NetStreamSendReq::minter),
      json::defaulted("finish", &NetStreamSendReq::finish),
  };
  return shape;
}

const json::Shape<NetSent>& shape_of(json::For<NetSent>) {
  static const json::Shape<NetSent> shape{
      json::required("stream_id", &NetSent::stream_id),
      json::required("op_id", &NetSent::op_id),
      json::defaulted("applied_now", &NetSent::applied_now),
  };
  return shape;
}

const json::Shape<NetStreamSubscribeReq>& shape_of(json::For<NetStreamSubscribeReq>) {
  static const json::Shape<NetStreamSubscribeReq> shape{
      json::required("stream_id", &NetStreamSubscribeReq::stream_id),
      json::required("from_seq", &NetStreamSubscribeReq::from_seq),
      json::omittable("raw_frames", &NetStreamSubscribeReq::raw_frames),
  };
  return shape;
}

const json::Shape<NetStreamData>& shape_of(json::For<NetStreamData>) {
  static const json::Shape<NetStreamData> shape{
      json::required("stream_id", &NetStreamData::stream_id),
      json::required("seq", &NetStreamData::seq),
      json::required("data_b64", &NetStreamData::data, json::base64),
  };
  return shape;
}

const json::Shape<NetStreamEof>& shape_of(json::For<NetStreamEof>) {
  static const json::Shape<NetStreamEof> shape{
      json::required("stream_id", &NetStreamEof::stream_id),
      json::required("next_seq", &NetStreamEof::next_seq),
  };
  return shape;
}

const json::Shape<NetStreamHalted>& shape_of(json::For<NetStreamHalted>) {
  static const json::Shape<NetStreamHalted> shape{
      json::required("stream_id", &NetStreamHalted::stream_id),
  };
  return shape;
}

const json::Shape<NetStreamKeysReq>& shape_of(json::For<NetStreamKeysReq>) {
  static const json::Shape<NetStreamKeysReq> shape{
      json::required("stream_id", &NetStreamKeysReq::stream_id),
      json::required("session_id", &NetStreamKeysReq::session_id),
      json::required("from_seq", &NetStreamKeysReq::from_seq),
  };
  return shape;
}

const json::Shape<NetStreamKeysGranted>& shape_of(json::For<NetStreamKeysGranted>) {
  static const json::Shape<NetStreamKeysGranted> shape{
      json::required("stream_id", &NetStreamKeysGranted::stream_id),
      json::defaulted("granted", &NetStreamKeysGranted::granted),
  };
  return shape;
}

const json::Shape<NetStreamKeysWithdrawReq>& shape_of(json::For<NetStreamKeysWithdrawReq>) {
  static const json::Shape<NetStreamKeysWithdrawReq> shape{
      json::required("stream_id", &NetStreamKeysWithdrawReq::stream_id),
  };
  return shape;
}

const json::Shape<NetStreamKeysLapsed>& shape_of(json::For<NetStreamKeysLapsed>) {
  static const json::Shape<NetStreamKeysLapsed> shape{
      json::required("stream_id", &NetStreamKeysLapsed::stream_id),
      json::required("refusal", &NetStreamKeysLapsed::refusal),
  };
  return shape;
}

const json::Shape<NetStreamOutputReq>& shape_of(json::For<NetStreamOutputReq>) {
  static const json::Shape<NetStreamOutputReq> shape{
      json::required("stream_id", &NetStreamOutputReq::stream_id),
      json::required("session_id", &NetStreamOutputReq::session_id),
      json::required("from_seq", &NetStreamOutputReq::from_seq),
  };
  return shape;
}

const json::Shape<NetStreamOutputGranted>& shape_of(json::For<NetStreamOutputGranted>) {
  static const json::Shape<NetStreamOutputGranted> shape{
      json::required("stream_id", &NetStreamOutputGranted::stream_id),
      json::defaulted("granted", &NetStreamOutputGranted::granted),
  };
  return shape;
}

const json::Shape<NetStreamOutputWithdrawReq>& shape_of(json::For<NetStreamOutputWithdrawReq>) {
  static const json::Shape<NetStreamOutputWithdrawReq> shape{
      json::required("stream_id", &NetStreamOutputWithdrawReq::stream_id),
      json::required("session_id", &NetStreamOutputWithdrawReq::session_id),
  };
  return shape;
}

const json::Shape<NetStreamOutputLapsed>& shape_of(json::For<NetStreamOutputLapsed>) {
  static const json::Shape<NetStreamOutputLapsed> shape{
      json::required("stream_id", &NetStreamOutputLapsed::stream_id),
      json::required("next_seq", &NetStreamOutputLapsed::next_seq),
  };
  return shape;
}

const json::Shape<NetStreamUnsubscribeReq>& shape_of(json::For<NetStreamUnsubscribeReq>) {
  static const json::Shape<NetStreamUnsubscribeReq> shape{
      json::required("stream_id", &NetStreamUnsubscribeReq::stream_id),
  };
  return shape;
}

const json::Shape<NetStreamUnsubscribed>& shape_of(json::For<NetStreamUnsubscribed>) {
  static const json::Shape<NetStreamUnsubscribed> shape{
      json::required("stream_id", &NetStreamUnsubscribed::stream_id),
      json::defaulted("removed", &NetStreamUnsubscribed::removed),
  };
  return shape;
}

const json::Shape<NetStreamRetireReq>& shape_of(json::For<NetStreamRetireReq>) {
  static const json::Shape<NetStreamRetireReq> shape{
      json::required("stream_id", &NetStreamRetireReq::stream_id),
      json::omittable("terminal", &NetStreamRetireReq::terminal),
  };
  return shape;
}

const json::Shape<NetStreamRetired>& shape_of(json::For<NetStreamRetired>) {
  static const json::Shape<NetStreamRetired> shape{
      json::required("stream_id", &NetStreamRetired::stream_id),
      json::defaulted("removed", &NetStreamRetired::removed),
  };
  return shape;
}

const json::Shape<NetStreamOpenerReq>& shape_of(json::For<NetStreamOpenerReq>) {
  static const json::Shape<NetStreamOpenerReq> shape{
      json::required("stream_id", &NetStreamOpenerReq::stream_id),
  };
  return shape;
}

const json::Shape<NetStreamOpenerReply>& shape_of(json::For<NetStreamOpenerReply>) {
  static const json::Shape<NetStreamOpenerReply> shape{
      json::required("stream_id", &NetStreamOpenerReply::stream_id),
      json::nullable("opener_b64", &NetStreamOpenerReply::opener, json::base64),
  };
  return shape;
}

const json::Shape<NetStreamInfo>& shape_of(json::For<NetStreamInfo>) {
  static const json::Shape<NetStreamInfo> shape{
      json::required("stream_id", &NetStreamInfo::stream_id),
      json::required("conn_id", &NetStreamInfo::conn_id),
      json::required("remote_id_hex", &NetStreamInfo::remote_id_hex),
      json::required("next_seq", &NetStreamInfo::next_seq),
      json::defaulted("finished", &NetStreamInfo::finished),
      json::defaulted("initiated_locally", &NetStreamInfo::initiated_locally),
      json::defaulted("floor_seq", &NetStreamInfo::floor_seq),
      json::omittable("lifetime", &NetStreamInfo::lifetime),
      json::optional("whole_b64", &NetStreamInfo::whole, json::base64),
  };
  return shape;
}

const json::Shape<NetPeersReply>& shape_of(json::For<NetPeersReply>) {
  static const json::Shape<NetPeersReply> shape{json::defaulted("peers", &NetPeersReply::peers)};
  return shape;
}

const json::Shape<NetCheckReq>& shape_of(json::For<NetCheckReq>) {
  static const json::Shape<NetCheckReq> shape{
      json::defaulted("within_ms", &NetCheckReq::within_ms)};
  return shape;
}

const json::Shape<NetCheckReply>& shape_of(json::For<NetCheckReply>) {
  static const json::Shape<NetCheckReply> shape{
      json::defaulted("relays", &NetCheckReply::relays),
      json::defaulted("peers", &NetCheckReply::peers),
  };
  return shape;
}

const json::Shape<NetStreamsReply>& shape_of(json::For<NetStreamsReply>) {
  static const json::Shape<NetStreamsReply> shape{
      json::defaulted("streams", &NetStreamsReply::streams),
      json::optional("number", &NetStreamsReply::number),
  };
  return shape;
}

const json::Shape<NetStreamsChanged>& shape_of(json::For<NetStreamsChanged>) {
  static const json::Shape<NetStreamsChanged> shape{
      json::optional("streams", &NetStreamsChanged::streams),
      json::optional("number", &NetStreamsChanged::number),
  };
  return shape;
}

}  // namespace kiv::ipc
