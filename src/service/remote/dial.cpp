#include "service/remote/dial.h"

#include "core/trust/node_key.h"
#include "core/trust/route.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"

namespace kiv::remote {

Result<ipc::BrokerClient> connect_broker(const Home& home) {
  return with_context("broker connect", ipc::BrokerClient::connect_bounded(
                                            ipc::broker_socket_name(home), broker_call_bound,
                                            ipc::pump_trace_from_env()));
}

Result<ipc::NetDialed> dial_node(const Home& home, ipc::BrokerClient& broker, std::string_view node,
                                 ipc::NetReach wanted) {
  auto address = trust::seed_first_addr(home, node);
  if (!address) return fail(ErrorKind::not_found, "no dialable address for {}", node);
  return broker.net_reach(*std::move(address), wanted);
}

Result<ipc::BrokerClient> running_broker(const Home& home) {
  // A daemon that takes the connection is running; only when none does is one started.
  auto broker = connect_broker(home);
  if (broker) return broker;
  KIV_TRY(ipc::require_running(home));
  return connect_broker(home);
}

Result<PeerLink> reach_node(const Home& home, std::string_view node, ipc::NetReach wanted) {
  ipc::BrokerClient broker = KIV_TRY(running_broker(home));
  ipc::NetDialed dialed = KIV_TRY(dial_node(home, broker, node, wanted));
  return PeerLink{std::move(broker), std::move(dialed)};
}

Result<OpId> issue_op_id(const Home& home) {
  const auto identity =
      KIV_TRY(with_context("node identity", trust::load_or_create_node_key(home)));
  // Receivers remember ids for good, so a damaged counter must not start over.
  const std::uint64_t number = KIV_TRY(with_context(
      "op counter", trust::cli_op_counter(home).next_epoch(/*if_damaged=*/os::now_ms())));
  return trust::cli_op_id(identity.node_id(), number);
}

Result<OpId> op_id_of(const Home& home, const PeerLink& link) {
  if (link.dialed.minted_op) {
    if (auto minted = trust::read_cli_op_id(*link.dialed.minted_op)) return *std::move(minted);
  }
  return issue_op_id(home);
}

}  // namespace kiv::remote
