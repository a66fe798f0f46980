// Dialing a peer.
#include "base/json/json.h"
#include "core/trust/op_ids.h"
#include "service/broker/broker.h"
#include "service/nethost/kind_groups.h"
#include "service/nethost/op_memory.h"
#include "service/nethost/stream_table.h"

namespace kiv::nethost {
namespace {

using broker::Client;

// The address to dial, if there is an endpoint to dial from.
Result<transport::NodeAddr> target_of(const NetHost* host, std::string_view kind,
                                      const ipc::NetDialReq& request) {
  KIV_TRY(require_endpoint(host));
  auto addr = json::from_value<transport::NodeAddr>(request.addr);
  if (!addr) return fail("bad {} addr: {}", kind, addr.error());
  return addr;
}

// A connection that is held already was proved when it was made, and is cut off once the peer is
// revoked from every subnet that it proved. One whose peer is silent is not trusted with a request.
std::optional<ConnId> held_conn(NetHost* host, const transport::NodeAddr& addr) {
  const auto node = NodeId::parse(addr.id);
  return node ? host->connections().answering_conn_to(*node) : std::nullopt;
}

// The daemon draws the ids in blocks, so that a command need not wait for the counter's disk.
// None without a host, which no dial gets as far as.
Result<std::optional<std::string>> op_for(trust::OpIdBlocks* ops, const ipc::NetDialReq& request) {
  if (!request.mint_op.value_or(false) || !ops) return std::nullopt;
  return KIV_TRY(with_context("op counter", ops->next())).text;
}

// A stream opened with the dial saves its request a round trip.
Result<std::optional<StreamId>> stream_for(NetHost& host, ConnId conn,
                                           const ipc::NetDialReq& request) {
  if (!request.open_stream.value_or(false)) return std::nullopt;
  return KIV_TRY(host.connections().open_stream(conn, ipc::StreamLifetime::durable));
}

Result<> dial(NetHost* host, OpMemory& dials, trust::OpIdBlocks* ops, Client& client,
              const ipc::NetDialReq& request) {
  const auto addr = KIV_TRY(target_of(host, ipc::NetDialReq::frame_kind, request));
  const auto held = request.reuse.value_or(false) ? held_conn(host, addr) : std::nullopt;
  // It may have been cleared away in between.
  if (const auto remote = held ? host->connections().conn_remote(*held) : std::nullopt) {
    client.reply(ipc::NetDialed{.conn_id = *held,
                                .remote_id_hex = remote->str(),
                                .op_id = request.op_id,
                                .remote_addr = host->connections().conn_remote_addr_json(*held),
                                .minted_op = KIV_TRY(op_for(ops, request)),
                                .stream_id = KIV_TRY(stream_for(*host, *held, request))});
    return {};
  }
  const auto dialed = KIV_TRY(dials.make_once(client.broker().journal(), effect_key_of(request),
                                              [&] { return host->dial(addr); }));
  const auto remote = host->connections().conn_remote(dialed.id);
  // It may have ended already, as when the node that it reaches takes this one for a stranger.
  if (!remote) return fail("{}", host->connections().why_gone(dialed.id));
  client.reply(ipc::NetDialed{.conn_id = dialed.id,
                              .remote_id_hex = remote->str(),
                              .op_id = request.op_id,
                              .applied_now = dialed.applied_now,
                              .remote_addr = host->connections().conn_remote_addr_json(dialed.id),
                              .minted_op = KIV_TRY(op_for(ops, request)),
                              .stream_id = KIV_TRY(stream_for(*host, dialed.id, request))});
  return {};
}

Result<> submit(NetHost* host, Client& client, const ipc::NetDialReq& request) {
  const auto addr = KIV_TRY(target_of(host, ipc::net_dial_submit_kind, request));
  if (const auto key = protocol::PublicKey::from_hex(addr.id); !key) {
    return fail("bad net-dial-submit addr id: {}", key.error());
  }
  host->submit_dial(addr);
  client.reply(ipc::NetDialSubmitted{});
  return {};
}

}  // namespace

void add_dial_kinds(broker::KindTable& kinds, const std::shared_ptr<NetHost>& host) {
  const auto dials = std::make_shared<OpMemory>(OpMemory::Kind{.effect = ipc::EffectKind::net_dial,
                                                               .request = "net-dial",
                                                               .op = "net-dial",
                                                               .thing = "connection"});
  const auto ops =
      host ? std::make_shared<trust::OpIdBlocks>(host->home(), host->node_id()) : nullptr;
  kinds.on<ipc::NetDialReq>([host, dials, ops](Client& client, const ipc::NetDialReq& request) {
    return dial(host.get(), *dials, ops.get(), client, request);
  });
  kinds.on<ipc::NetDialReq>(ipc::net_dial_submit_kind, "bad net-dial-submit payload",
                            [host](Client& client, const ipc::NetDialReq& request) {
                              return submit(host.get(), client, request);
                            });
}

}  // namespace kiv::nethost
