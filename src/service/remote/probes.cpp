/*
 * Puts one question to another node through the local broker and folds any failure into a plain
 * answer. Both paths run in the same order: have the daemon running, connect to the broker, dial
 * the node, then ask over the connection id that the dial gave. The presence path wraps its stages
 * in RosterWait records, so a roster trace shows which one was slow or failed; the serving path
 * runs untraced. The inner functions return Result and stop at the first error, and the two public
 * ones replace that error with unknown or false.
 */
#include "service/remote/probes.h"

#include "base/json/names.h"
#include "core/trust/route.h"
#include "link/ipc/daemon_control.h"
#include "link/transport/node_addr.h"
#include "service/remote/dial.h"
#include "service/remote/requesters.h"
#include "service/remote/traced_stage.h"

namespace kiv::remote {
namespace {

using home::RosterWait;
using peer::Presence;

Result<ipc::BrokerClient> traced_connect(const Home& home) {
  RosterWait wait("presence.ipc_connect_hello", "none_before_carrier_installed");
  auto broker = connect_broker(home);
  wait.finish("outcome={} carrier_budget_ms={}", traced_outcome(broker), broker_call_bound.count());
  return broker;
}

Result<json::Value> traced_route(const Home& home, std::string_view node) {
  RosterWait wait("presence.route", "none");
  auto address = trust::seed_first_addr(home, node);
  wait.finish("outcome={}", address ? "address" : "no_address");
  if (!address) return fail("no dialable address");
  return *std::move(address);
}

Result<ipc::NetDialed> traced_dial(ipc::BrokerClient& broker, json::Value address) {
  RosterWait wait("presence.dial", "carrier_wall_reply_includes_broker_permit_quic_membership");
  wait.progress("budget_ms={} producer=net_dial_requested broker_substages=not_observed",
                broker_call_bound.count());
  auto dialed = broker.net_dial(std::move(address));
  wait.finish("outcome={}", traced_outcome(dialed));
  return dialed;
}

Presence traced_request(ipc::BrokerClient& broker, std::uint64_t conn_id,
                        const peer::PresenceRecord& probe) {
  RosterWait wait("presence.request", "per_operation_carrier_and_rearmed_peer_reply");
  // This stage returns no Result: its error is written to the trace here and becomes unknown,
  // since the caller has no later stage to skip.
  const auto answer = request_presence(broker, conn_id, probe);
  if (!answer) {
    wait.finish("outcome=error error={} producer=request_returned",
                text::quote(answer.error().text));
    return Presence::unknown;
  }
  // An answer without a reply is read as a default PresenceReply. A silent peer therefore still
  // yields a presence, and the trace line below is what tells it from a real answer.
  const Presence presence = answer->reply.value_or(peer::PresenceReply{}).presence;
  wait.finish(
      "outcome={} producer=request_returned",
      answer->peer_silent ? "PeerSilent" : fmt::format("Answered({})", json::name_of(presence)));
  return presence;
}

Result<Presence> ask_presence(const Home& home, std::string_view node,
                              const peer::PresenceRecord& probe) {
  RosterWait wait("presence.ensure_broker", "startup_accumulated_sleeps_not_wall");
  wait.progress("endpoint={} node={} probe={} producer=ensure_running", text::quote(probe.target),
                text::quote(node), text::quote(probe.id));
  const Result<> running = ipc::require_running(home);
  wait.finish("outcome={}", traced_outcome(running));
  // Checked after the finish line, so that a daemon that would not start is in the trace before
  // the function returns.
  KIV_TRY(running);

  ipc::BrokerClient broker = KIV_TRY(traced_connect(home));
  json::Value address = KIV_TRY(traced_route(home, node));
  const ipc::NetDialed dialed = KIV_TRY(traced_dial(broker, std::move(address)));
  return traced_request(broker, dialed.conn_id, probe);
}

Result<bool> ask_serving(const Home& home, std::string_view node, std::string_view subnet) {
  const auto address = transport::addr_for_node_hex(node);
  // A node id that gives no address is answered before the daemon is started for it.
  if (!address) return false;
  KIV_TRY(ipc::require_running(home));
  ipc::BrokerClient broker = KIV_TRY(connect_broker(home));
  const ipc::NetDialed dialed = KIV_TRY(broker.net_dial(json::to_value(*address)));
  return request_subnet_probe(broker, dialed.conn_id, subnet);
}

}  // namespace

Presence probe_presence(const Home& home, std::string_view node,
                        const peer::PresenceRecord& probe) {
  return ask_presence(home, node, probe).value_or(Presence::unknown);
}

bool probe_node_serving(const Home& home, std::string_view node, std::string_view subnet) {
  return ask_serving(home, node, subnet).value_or(false);
}

}  // namespace kiv::remote
