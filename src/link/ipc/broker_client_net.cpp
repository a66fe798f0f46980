// The client's calls about the peer network and pairing.
#include "base/text/encoding.h"
#include "link/ipc/broker_client.h"

namespace kiv::ipc {
namespace {

template <class Request>
Request journaled(Request request, std::optional<Operation> operation) {
  if (operation) {
    request.op_id = operation->op_id;
    request.minter = operation->minter;
  }
  return request;
}

}  // namespace

Result<NetStatusReply> BrokerClient::net_status() { return call<NetStatusReply>(NetStatusReq{}); }

Result<NetPeersReply> BrokerClient::net_peers() { return call<NetPeersReply>(NetPeersReq{}); }
Result<NetStreamsReply> BrokerClient::net_streams() {
  return call<NetStreamsReply>(NetStreamsReq{});
}

Result<json::Value> BrokerClient::net_reactor_diag() {
  KIV_TRY(refuse_unbounded_carrier(*this, "reactor diagnostics"));
  return reply_in<json::Value>(exchange(NetReactorDiagReq{}, {net_reactor_diag_reply_kind}));
}

Result<> BrokerClient::submit_dial(json::Value addr) {
  KIV_TRY(call<NetDialSubmitted>(Frame(net_dial_submit_kind, NetDialReq{std::move(addr)})));
  return {};
}

Result<NetDialed> BrokerClient::net_dial(json::Value addr, std::optional<Operation> operation) {
  return call<NetDialed>(journaled(NetDialReq{std::move(addr)}, operation));
}

Result<NetDialed> BrokerClient::net_reach(json::Value addr, bool mint_op) {
  return call<NetDialed>(NetDialReq{.addr = std::move(addr),
                                    .reuse = true,
                                    .mint_op = mint_op ? std::optional(true) : std::nullopt});
}

Result<NetDialed> BrokerClient::net_dial_loopback() {
  return call<NetDialed>(NetDialLoopbackReq{});
}

Result<> BrokerClient::net_presence_subscribe_tail() {
  cursors_.resync_presence();
  return send(NetPresenceSubscribeReq{.from_seq = UINT64_MAX});
}

Result<NetStreamOpened> BrokerClient::net_open_stream_classed(std::uint64_t conn_id,
                                                              std::optional<Operation> operation,
                                                              StreamLifetime lifetime) {
  return call<NetStreamOpened>(
      journaled(NetStreamOpenReq{.conn_id = conn_id, .lifetime = lifetime}, operation));
}

Result<std::optional<NetSent>> BrokerClient::net_stream_send(std::uint64_t stream_id,
                                                             std::string_view bytes,
                                                             std::optional<Operation> operation,
                                                             bool finish) {
  NetStreamSendReq request{
      .stream_id = stream_id, .data_b64 = text::base64_encode(bytes), .finish = finish};
  KIV_TRY(send(journaled(std::move(request), operation)));
  if (!operation) return std::nullopt;
  const os::Deadline deadline = call_deadline();
  while (true) {
    const NetSent sent = KIV_TRY(reply_in<NetSent>(await({NetSent::frame_kind}, deadline)));
    if (sent.op_id == operation->op_id) return sent;
  }
}

Result<> BrokerClient::net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq) {
  drop_kept(stream_id);  // The broker sends again whatever of it is wanted.
  cursors_.follow_stream(stream_id, from_seq);
  return send(NetStreamSubscribeReq{stream_id, from_seq});
}

Result<bool> BrokerClient::net_stream_unsubscribe(std::uint64_t stream_id) {
  drop_kept(stream_id);
  cursors_.forget_stream(stream_id);
  return KIV_TRY(call<NetStreamUnsubscribed>(NetStreamUnsubscribeReq{stream_id})).removed;
}

Result<bool> BrokerClient::net_stream_retire_with(std::uint64_t stream_id, bool terminal) {
  cursors_.note_stream_over(stream_id);
  return KIV_TRY(call<NetStreamRetired>(NetStreamRetireReq{stream_id, terminal})).removed;
}

Result<std::optional<std::string>> BrokerClient::net_stream_opener(std::uint64_t stream_id) {
  return KIV_TRY(call<NetStreamOpenerReply>(NetStreamOpenerReq{stream_id})).opener;
}

Result<std::variant<MetMember, PairJoinReply>> BrokerClient::pair_meet(std::string_view subnet,
                                                                       bool verbose) {
  const PairMeetReq request{std::string(subnet), verbose};
  Envelope answer = KIV_TRY(exchange(request, {MetMember::frame_kind, PairJoinReply::frame_kind}));
  if (answer.is<MetMember>()) return KIV_TRY(answer.take<MetMember>());
  return KIV_TRY(reply_in<PairJoinReply>(std::move(answer)));
}

Result<PairJoinReply> BrokerClient::pair_join(std::string_view subnet, std::string_view code,
                                              std::optional<json::Value> responder_addr) {
  return call<PairJoinReply>(
      PairJoinReq{std::string(subnet), std::string(code), std::move(responder_addr)});
}

Result<PairJoinReply> BrokerClient::pair_submit_code(std::uint64_t session_id,
                                                     std::string_view code) {
  return call<PairJoinReply>(PairCodeSubmit{session_id, std::string(code)});
}

}  // namespace kiv::ipc
