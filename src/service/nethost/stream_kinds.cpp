// Opening, writing, following and retiring streams.
#include <set>

#include "base/os/output.h"
#include "link/ipc/raw_frames.h"
#include "service/broker/broker.h"
#include "service/nethost/kind_groups.h"
#include "service/nethost/op_memory.h"

namespace kiv::nethost {
namespace {

using broker::Client;

// What is undone when a client goes.
struct ClientStreams {
  std::set<StreamId> stream_subs;
  std::set<StreamId> connbound_streams;
  std::set<StreamId> key_grants;
};

Result<> list(NetHost& host, Client& client, ipc::NetStreamsReq) {
  client.reply(host.streams().inbound_listing());
  return {};
}

Result<> watch(NetHost& host, Client& client, ipc::NetStreamsWatchReq) {
  return host.streams().watch(client.conn());
}

Result<> open(NetHost& host, OpMemory& opens, Client& client,
              const ipc::NetStreamOpenReq& request) {
  const auto opened =
      KIV_TRY(opens.make_once(client.broker().journal(), effect_key_of(request), [&] {
        return host.connections().open_stream(request.conn_id, request.lifetime);
      }));
  if (request.lifetime == ipc::StreamLifetime::connection_bound) {
    client.state<ClientStreams>().connbound_streams.insert(opened.id);
  }
  client.reply(ipc::NetStreamOpened{.stream_id = opened.id,
                                    .conn_id = request.conn_id,
                                    .op_id = request.op_id,
                                    .applied_now = opened.applied_now});
  return {};
}

Result<> send(NetHost* host, Client& client, const ipc::NetStreamSendReq& request) {
  if (!host) return net_disabled();
  const auto write = [&] {
    return host->streams().send_stream(request.stream_id, request.data, request.finish);
  };
  const auto key = effect_key_of(request);
  if (!key) return write();

  const auto applied = client.broker().journal().apply_once(*key, ipc::EffectKind::net_send, write);
  if (!applied) return fail(with_context("net-stream-send failed", applied.error()));
  client.reply(ipc::NetSent{request.stream_id, key->op_id, *applied});
  return {};
}

// In a raw frame or in JSON, whichever the client chose.
Result<> send_envelope(NetHost* host, Client& client, ipc::Envelope& envelope) {
  auto request = envelope.raw ? ipc::stream_send_of(*std::move(envelope.raw))
                              : envelope.take<ipc::NetStreamSendReq>();
  if (!request) return fail(with_context("bad net-stream-send payload", request.error()));
  return send(host, client, *request);
}

Result<> subscribe(NetHost& host, Client& client, const ipc::NetStreamSubscribeReq& request) {
  KIV_TRY(host.streams().subscribe_stream(request.stream_id, client.conn(), request.from_seq,
                                          request.raw_frames));
  client.state<ClientStreams>().stream_subs.insert(request.stream_id);
  return {};
}

Result<> unsubscribe(NetHost& host, Client& client, const ipc::NetStreamUnsubscribeReq& request) {
  const StreamId id = request.stream_id;
  client.reply(
      ipc::NetStreamUnsubscribed{id, host.streams().unsubscribe_stream(id, client.conn())});
  client.state<ClientStreams>().stream_subs.erase(id);
  return {};
}

// Only for the connection that follows the stream and holds the session's controller seat.
Result<> grant_keys(NetHost& host, Client& client, const ipc::NetStreamKeysReq& request) {
  const auto session = client.broker().sessions().get(request.session_id);
  bool granted = session && (*session)->log->is_controlled_by(client.conn());
  if (granted) {
    auto grant = std::make_unique<KeyGrant>(client.broker().shared_from_this(), client.conn(),
                                            request.session_id);
    granted = host.streams().grant_keys(request.stream_id, std::move(grant), request.from_seq);
  }
  if (granted) client.state<ClientStreams>().key_grants.insert(request.stream_id);
  client.reply(ipc::NetStreamKeysGranted{request.stream_id, granted});
  return {};
}

Result<> withdraw_keys(NetHost& host, Client& client,
                       const ipc::NetStreamKeysWithdrawReq& request) {
  host.streams().withdraw_keys(request.stream_id, client.conn());
  client.state<ClientStreams>().key_grants.erase(request.stream_id);
  return {};
}

// Only for the connection that follows the stream and holds a seat in the session. The answer
// that grants it goes ahead of the first output that takes the stream's road.
Result<> grant_output(NetHost& host, Client& client, const ipc::NetStreamOutputReq& request) {
  const auto session = client.broker().sessions().get(request.session_id);
  auto road = session ? host.streams().output_road(request.stream_id, client.conn()) : nullptr;
  const bool granted =
      road && (*session)->log->grant_output(client.conn(), std::move(road), request.from_seq,
                                            ipc::NetStreamOutputGranted{request.stream_id, true});
  if (!granted) client.reply(ipc::NetStreamOutputGranted{request.stream_id, false});
  return {};
}

Result<> withdraw_output(NetHost&, Client& client, const ipc::NetStreamOutputWithdrawReq& request) {
  if (const auto session = client.broker().sessions().get(request.session_id)) {
    (*session)->log->withdraw_output(client.conn());
  }
  return {};
}

Result<> retire(NetHost& host, Client& client, const ipc::NetStreamRetireReq& request) {
  const StreamId id = request.stream_id;
  StreamTable& streams = host.streams();
  client.reply(ipc::NetStreamRetired{
      id, request.terminal ? streams.retire_stream_terminal(id) : streams.retire_stream(id)});
  return {};
}

Result<> opener(NetHost& host, Client& client, const ipc::NetStreamOpenerReq& request) {
  const StreamId id = request.stream_id;
  client.reply(ipc::NetStreamOpenerReply{id, KIV_TRY(host.streams().stream_opener(id))});
  return {};
}

void close_down(StreamTable& streams, Client& client) {
  const ClientStreams& own = client.state<ClientStreams>();
  for (const StreamId id : own.key_grants) streams.withdraw_keys(id, client.conn());
  for (const StreamId id : own.stream_subs) streams.detach_stream_sub(id, client.conn());
  for (const StreamId id : own.connbound_streams) {
    std::ignore = streams.send_stream(id, {}, /*finish=*/true);
    streams.retire_stream_terminal(id);
    os::report("STREAM_CONNBOUND_RETIRE:{}: opener conn exited — FIN + terminal retire", id);
  }
  streams.unwatch(client.conn());
}

}  // namespace

void add_stream_kinds(broker::KindTable& kinds, const std::shared_ptr<NetHost>& host) {
  const auto opens = std::make_shared<OpMemory>(OpMemory::Kind{.effect = ipc::EffectKind::net_send,
                                                               .request = "net-stream-open",
                                                               .op = "stream-open",
                                                               .thing = "stream"});
  on_with_host<ipc::NetStreamOpenReq>(
      kinds, host, [opens](NetHost& net, Client& client, const ipc::NetStreamOpenReq& request) {
        return open(net, *opens, client, request);
      });
  kinds.on_envelope(ipc::NetStreamSendReq::frame_kind,
                    [host](Client& client, ipc::Envelope& envelope) {
                      return send_envelope(host.get(), client, envelope);
                    });
  on_with_host<ipc::NetStreamsReq>(kinds, host, list);
  on_with_host<ipc::NetStreamsWatchReq>(kinds, host, watch);
  on_with_host<ipc::NetStreamSubscribeReq>(kinds, host, subscribe);
  on_with_host<ipc::NetStreamUnsubscribeReq>(kinds, host, unsubscribe);
  on_with_host<ipc::NetStreamKeysReq>(kinds, host, grant_keys);
  on_with_host<ipc::NetStreamKeysWithdrawReq>(kinds, host, withdraw_keys);
  kinds.hide_while_set(ipc::NetStreamKeysReq::frame_kind, "KIV_TEST_STREAM_KEYS_UNSUPPORTED");
  on_with_host<ipc::NetStreamOutputReq>(kinds, host, grant_output);
  on_with_host<ipc::NetStreamOutputWithdrawReq>(kinds, host, withdraw_output);
  kinds.hide_while_set(ipc::NetStreamOutputReq::frame_kind, "KIV_TEST_STREAM_OUTPUT_UNSUPPORTED");
  on_with_host<ipc::NetStreamRetireReq>(kinds, host, retire);
  on_with_host<ipc::NetStreamOpenerReq>(kinds, host, opener);
  kinds.hide_while_set(ipc::NetStreamOpenerReq::frame_kind, "KIV_TEST_STREAM_OPENER_UNSUPPORTED");
  if (host) kinds.on_close([host](Client& client) { close_down(host->streams(), client); });
}

}  // namespace kiv::nethost
