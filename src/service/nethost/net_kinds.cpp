// The reports, presence and the loopback dial.
#include "service/nethost/net_kinds.h"

#include "base/os/this_process.h"
#include "core/protocol/version.h"
#include "service/nethost/kind_groups.h"

namespace kiv::nethost {
namespace {

using broker::Client;

std::vector<ipc::RelayReport> reports_of(std::vector<transport::RelayState> states) {
  std::vector<ipc::RelayReport> reports;
  for (transport::RelayState& state : states) {
    ipc::RelayReport report{.server = std::move(state.server)};
    if (state.allocation) report.allocation = std::move(state.allocation->text);
    if (state.allocation && !state.doubt.empty()) report.doubt = std::move(state.doubt);
    if (!state.allocation && !state.failure.empty()) report.failure = std::move(state.failure);
    reports.push_back(std::move(report));
  }
  return reports;
}

std::vector<ipc::RelayReport> relays_of(const NetHost& host) {
  if (host.endpoint() == nullptr) return {};
  return reports_of(host.endpoint()->relay_states());
}

// The servers are asked first, so that their answers and the peers' come in one wait.
ipc::NetCheckReply check_of(NetHost& host, const ipc::NetCheckReq& request) {
  constexpr std::uint64_t longest_ms = 2000;
  const os::Deadline deadline(std::chrono::milliseconds(std::min(request.within_ms, longest_ms)));
  const transport::NetEndpoint* endpoint = host.endpoint();
  const os::Instant asked = endpoint ? endpoint->check_relays() : os::now();
  json::Array peers = host.connections().peer_paths_json(deadline);
  return {.relays = endpoint ? reports_of(endpoint->checked_relay_states(asked, deadline))
                             : std::vector<ipc::RelayReport>{},
          .peers = std::move(peers)};
}

ipc::NetStatusReply status_of(NetHost& host) {
  const StreamCounts streams = host.streams().stream_counts();
  return {.enabled = host.endpoint() != nullptr,
          .node_id_hex = host.node_id().str(),
          .addr = host.addr_json(),
          .conn_count = host.connections().conn_count(),
          .streams_held = streams.held,
          .stream_seats = streams.seats,
          .bind_failure = host.endpoint() ? std::nullopt : host.bind_failure(),
          .relays = relays_of(host)};
}

json::Value diagnostics_of(NetHost* host) {
  const bool enabled = host && host->endpoint();
  return json::Object{
      {"diagnostic", "rc-hitch"},
      {"broker_pid", os::own_pid()},
      {"broker_version", product_version},
      {"sampled_at_ms", os::now_ms()},
      {"net_enabled", enabled},
      {"net_canary_age_ms", enabled ? os::to_ms(host->streams().reader_lag()) : json::Value()},
      {"active_dial_tasks", enabled ? host->active_dial_tasks() : json::Value()},
  };
}

// The request has no reply, so a refusal would be taken for that of the client's next call.
Result<> subscribe_presence(NetHost& host, Client& client,
                            const ipc::NetPresenceSubscribeReq& request) {
  if (const auto seated = host.presence().subscribe(client.conn(), request.from_seq); !seated) {
    client.conn()->lifecycle("presence-sub-refused", seated.error().text);
  }
  return {};
}

}  // namespace

void add_net_kinds(broker::KindTable& kinds, const std::shared_ptr<NetHost>& host) {
  kinds.on<ipc::NetStatusReq>([host](Client& client, ipc::NetStatusReq) -> Result<> {
    client.reply(host ? status_of(*host) : ipc::NetStatusReply{});
    return {};
  });
  kinds.on<ipc::NetPeersReq>([host](Client& client, ipc::NetPeersReq) -> Result<> {
    client.reply(ipc::NetPeersReply{host ? json::Value(host->connections().peer_paths_json())
                                         : json::Value(json::Array{})});
    return {};
  });
  kinds.on<ipc::NetCheckReq>([host](Client& client, const ipc::NetCheckReq& request) -> Result<> {
    client.reply(host ? check_of(*host, request) : ipc::NetCheckReply{.peers = json::Array{}});
    return {};
  });
  kinds.on<ipc::NetReactorDiagReq>([host](Client& client, ipc::NetReactorDiagReq) -> Result<> {
    client.reply(ipc::Frame(ipc::net_reactor_diag_reply_kind, diagnostics_of(host.get())));
    return {};
  });
  kinds.on<ipc::NetDialLoopbackReq>([host](Client& client, ipc::NetDialLoopbackReq) -> Result<> {
    if (!host) return no_network_host();
    client.reply(ipc::NetDialed{.conn_id = host->connections().dial_loopback(),
                                .remote_id_hex = host->node_id().str(),
                                .applied_now = true});
    return {};
  });
  add_dial_kinds(kinds, host);
  add_stream_kinds(kinds, host);
  on_with_host<ipc::NetPresenceSubscribeReq>(kinds, host, subscribe_presence);
  if (host) kinds.on_close([host](Client& client) { host->presence().detach(client.conn()); });
}

}  // namespace kiv::nethost
