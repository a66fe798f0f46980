// The client's calls about the peer network and pairing.
#include "link/ipc/broker_client_net.h"

#include "base/text/encoding.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/control_messages.h"
#include "link/ipc/raw_frames.h"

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

BrokerClient& BrokerNetCalls::client() { return static_cast<BrokerClient&>(*this); }
Cursors& BrokerNetCalls::cursors() { return client().cursors_; }

Result<NetStatusReply> BrokerNetCalls::net_status() {
  return client().call<NetStatusReply>(NetStatusReq{});
}

Result<NetPeersReply> BrokerNetCalls::net_peers() {
  return client().call<NetPeersReply>(NetPeersReq{});
}
Result<NetCheckReply> BrokerNetCalls::net_check(os::Duration within) {
  return client().call<NetCheckReply>(
      NetCheckReq{.within_ms = static_cast<std::uint64_t>(os::to_ms(within))});
}

Result<NetStreamsReply> BrokerNetCalls::net_streams() {
  return client().call<NetStreamsReply>(NetStreamsReq{});
}

Result<json::Value> BrokerNetCalls::net_reactor_diag() {
  KIV_TRY(refuse_unbounded_carrier(client(), "reactor diagnostics"));
  return BrokerClient::reply_in<json::Value>(
      client().exchange(NetReactorDiagReq{}, {net_reactor_diag_reply_kind}));
}

Result<> BrokerNetCalls::submit_dial(json::Value addr) {
  KIV_TRY(
      client().call<NetDialSubmitted>(Frame(net_dial_submit_kind, NetDialReq{std::move(addr)})));
  return {};
}

Result<NetDialed> BrokerNetCalls::net_dial(json::Value addr, std::optional<Operation> operation) {
  return client().call<NetDialed>(journaled(NetDialReq{std::move(addr)}, operation));
}

Result<NetDialed> BrokerNetCalls::net_reach(json::Value addr, NetReach wanted) {
  const auto asked = [](bool yes) { return yes ? std::optional(true) : std::nullopt; };
  return client().call<NetDialed>(NetDialReq{.addr = std::move(addr),
                                             .reuse = true,
                                             .mint_op = asked(wanted.mint_op),
                                             .open_stream = asked(wanted.open_stream)});
}

Result<NetDialed> BrokerNetCalls::net_dial_loopback() {
  return client().call<NetDialed>(NetDialLoopbackReq{});
}

Result<> BrokerNetCalls::net_presence_subscribe_tail() {
  cursors().resync_presence();
  return client().send(NetPresenceSubscribeReq{.from_seq = UINT64_MAX});
}

Result<NetStreamOpened> BrokerNetCalls::net_open_stream_classed(std::uint64_t conn_id,
                                                                std::optional<Operation> operation,
                                                                StreamLifetime lifetime) {
  return client().call<NetStreamOpened>(
      journaled(NetStreamOpenReq{.conn_id = conn_id, .lifetime = lifetime}, operation));
}

Result<std::optional<NetSent>> BrokerNetCalls::net_stream_send(std::uint64_t stream_id,
                                                               std::string_view bytes,
                                                               std::optional<Operation> operation,
                                                               bool finish) {
  NetStreamSendReq request = journaled(
      NetStreamSendReq{.stream_id = stream_id, .data = std::string(bytes), .finish = finish},
      operation);
  KIV_TRY(client().send(client().raw_streams_ ? raw_frame(request) : Frame(request)));
  if (!operation) return std::nullopt;
  const os::Deadline deadline = client().call_deadline();
  while (true) {
    const NetSent sent =
        KIV_TRY(BrokerClient::reply_in<NetSent>(client().await({NetSent::frame_kind}, deadline)));
    if (sent.op_id == operation->op_id) return sent;
  }
}

Result<> BrokerNetCalls::net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq) {
  client().drop_kept(stream_id);  // The broker sends again whatever of it is wanted.
  cursors().follow_stream(stream_id, from_seq);
  return client().send(NetStreamSubscribeReq{stream_id, from_seq, /*raw_frames=*/true});
}

Result<> BrokerNetCalls::net_stream_grant_keys(std::uint64_t stream_id, std::uint64_t session_id,
                                               std::uint64_t from_seq) {
  return client().send(NetStreamKeysReq{stream_id, session_id, from_seq});
}

Result<> BrokerNetCalls::net_stream_withdraw_keys(std::uint64_t stream_id) {
  return client().send(NetStreamKeysWithdrawReq{stream_id});
}

// Any request with a reply would do; every broker knows this one, and its answer is short.
Result<> BrokerNetCalls::net_ask_streams_written() { return client().send(BrokerImageReq{}); }

bool BrokerNetCalls::answers_streams_written(const BrokerEvent& event) {
  const auto* other = std::get_if<Envelope>(&event);
  return other && other->is<BrokerImageReply>();
}

Result<> BrokerNetCalls::net_stream_grant_output(std::uint64_t stream_id,
                                                 std::uint64_t session_id) {
  return client().send(
      NetStreamOutputReq{stream_id, session_id, cursors().next_output_of(session_id)});
}

Result<> BrokerNetCalls::net_stream_withdraw_output(std::uint64_t stream_id,
                                                    std::uint64_t session_id) {
  return client().send(NetStreamOutputWithdrawReq{stream_id, session_id});
}

Result<bool> BrokerNetCalls::net_stream_unsubscribe(std::uint64_t stream_id) {
  client().drop_kept(stream_id);
  cursors().forget_stream(stream_id);
  return KIV_TRY(client().call<NetStreamUnsubscribed>(NetStreamUnsubscribeReq{stream_id})).removed;
}

Result<bool> BrokerNetCalls::net_stream_retire_with(std::uint64_t stream_id, bool terminal) {
  cursors().note_stream_over(stream_id);
  return KIV_TRY(client().call<NetStreamRetired>(NetStreamRetireReq{stream_id, terminal})).removed;
}

Result<std::optional<std::string>> BrokerNetCalls::net_stream_opener(std::uint64_t stream_id) {
  return KIV_TRY(client().call<NetStreamOpenerReply>(NetStreamOpenerReq{stream_id})).opener;
}

Result<std::variant<MetMember, PairJoinReply>> BrokerNetCalls::pair_meet(std::string_view subnet,
                                                                         bool verbose) {
  const PairMeetReq request{std::string(subnet), verbose};
  Envelope answer =
      KIV_TRY(client().exchange(request, {MetMember::frame_kind, PairJoinReply::frame_kind}));
  if (answer.is<MetMember>()) return KIV_TRY(answer.take<MetMember>());
  return KIV_TRY(BrokerClient::reply_in<PairJoinReply>(std::move(answer)));
}

Result<PairJoinReply> BrokerNetCalls::pair_join(std::string_view subnet, std::string_view code,
                                                std::optional<json::Value> responder_addr) {
  return client().call<PairJoinReply>(
      PairJoinReq{std::string(subnet), std::string(code), std::move(responder_addr)});
}

Result<PairJoinReply> BrokerNetCalls::pair_submit_code(std::uint64_t session_id,
                                                       std::string_view code) {
  return client().call<PairJoinReply>(PairCodeSubmit{session_id, std::string(code)});
}

}  // namespace kiv::ipc
