// The host's outgoing connections.
#include "base/json/json.h"
#include "base/text/timefmt.h"
#include "core/trust/failed_addrs.h"
#include "core/trust/roster.h"
#include "service/nethost/net_host.h"

namespace kiv::nethost {

using transport::NodeAddr;

namespace {

// A stored record may name only the path that the last connection took, which a punch opened and
// the peer's restart (or ours) may have closed; the peer's own row names its relay beside it.
NodeAddr with_roster_addrs(const Home& home, NodeAddr addr) {
  for (const trust::RosterEntry& row : trust::RosterStore::load(home).members) {
    if (row.pubkey_hex != addr.id.str() || !row.address) continue;
    auto listed = json::from_value<NodeAddr>(*row.address);
    // The id inside the row's JSON must match too, or the row could add another node's addresses
    // to this dial. A row that does not parse adds nothing.
    if (listed && listed->id == addr.id) addr.addrs.merge(listed->addrs);
  }
  return addr;
}

}  // namespace

Result<ConnId> NetHost::dial(const NodeAddr& addr) {
  // The clock starts before the wait for a permit, so queueing and connecting share one bound: of
  // 10 seconds, a 4 second wait leaves 6 to connect.
  const os::Deadline deadline = limits_.op_bound;
  const auto permit = dial_gate_.acquire(deadline);
  if (!permit) return peer_overran(limits_.op_bound);
  const auto connected = connect(addr, deadline);
  if (connected) return *connected;
  return deadline.passed() ? peer_overran(limits_.op_bound) : fail("{}", connected.error());
}

void NetHost::submit_dial(const NodeAddr& addr, transport::Lookup lookup) {
  // Counted before the start, because the task may finish and count itself down before
  // start_detached returns. A failed start takes the count back below.
  ++active_dial_tasks_;
  const auto started = os::start_detached("net-dial", [host = shared_from_this(), addr, lookup] {
    host->dial_in_background(addr, lookup);
    --host->active_dial_tasks_;
  });
  if (started) return;
  --active_dial_tasks_;
  report_dial_failure(addr, {DialStage::quic_connect, started.error().text});
}

void NetHost::dial_in_background(const NodeAddr& addr, transport::Lookup lookup) {
  // Unlike dial, this waits without limit and starts the clock afterwards, so time spent queueing
  // does not eat into the bound.
  const auto permit = dial_gate_.acquire();
  const os::Deadline deadline = limits_.op_bound;
  auto connected = connect(addr, deadline, lookup);
  if (connected) return trust::failed_addrs().clear_addr(json::to_value(addr));
  // Only the text is replaced; the kind stays, so the report still names the stage that was
  // reached.
  if (deadline.passed()) {
    connected.error().text = fmt::format("submit-dial exceeded the {} bound (peer unresponsive)",
                                         text::format_duration(limits_.op_bound));
  }
  report_dial_failure(addr, connected.error());
}

void NetHost::report_dial_failure(const NodeAddr& addr, const DialError& error) {
  const json::Value address = json::to_value(addr);
  trust::failed_addrs().note_failed(addr.id, address);
  presence_.append_dial_failed(addr.id, fmt::format("stage={}: {}", stage_name(error.kind), error),
                               address);
}

// A connection that the peer makes meanwhile ends the dial: it is as fresh, and already proved.
Result<ConnId, DialError> NetHost::connect(const NodeAddr& addr, os::Deadline deadline,
                                           transport::Lookup lookup) {
  // Set up before connecting, so that an arrival during the attempt is noticed and its token can
  // end the attempt.
  const ConnectionTable::ArrivalWatch arrival(*connections_, addr.id);
  const auto connection = endpoint_->connect_with_alpn(
      with_roster_addrs(home_, addr), transport::net_alpn, deadline, arrival.token(), lookup);
  // The proof runs under the same deadline, so it gets only the time that connecting left over.
  if (connection) return prove_and_register(*connection, pairing::ProofRole::dialer, deadline);
  // An attempt cut short by an arrival comes back as an error, so this check must precede the
  // error handling: it turns that failure into the peer's connection.
  if (const auto arrived = arrival.arrived()) return *arrived;
  const bool lacks_protocol = connection.error().kind == ErrorKind::unsupported;
  return fail(DialError{lacks_protocol ? DialStage::alpn : DialStage::quic_connect,
                        connection.error().text});
}

}  // namespace kiv::nethost
