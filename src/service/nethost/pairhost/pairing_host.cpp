#include "service/nethost/pairhost/pairing_host.h"

#include "base/os/output.h"
#include "core/peer/advertise_now.h"
#include "core/peer/superseded.h"
#include "core/trust/attachment.h"
#include "link/pairing/ceremony_clock.h"
#include "service/nethost/own_row.h"
#include "service/nethost/pairhost/pairing_records.h"

namespace kiv::nethost {
namespace {

using trust::RosterStore;

// For the joiner to read the last frames.
constexpr std::chrono::seconds hang_up_patience{10};

}  // namespace

void PairingHost::respond(const transport::Connection& connection) {
  std::unique_lock turn(ceremony_, std::try_to_lock);
  if (!turn) return connection.close(pairing_busy_code, "pairing busy");
  hold_ceremony(connection);
  turn.unlock();
  if (!connection.closed(hang_up_patience)) connection.close(0, "");
}

void PairingHost::hold_ceremony(const transport::Connection& connection) {
  const trust::SubnetStore subnets = trust::load_serving_subnets(home_);
  RosterStore roster = RosterStore::load(home_);
  refresh_self_roster(roster, subnets, home_, own_row(home_, own_key_.node_id()));
  const pairing::SeedHolder holder{own_key_, subnets, roster, limiter_,
                                   pairing::ceremony_now_secs()};

  const auto joiner = pairing::run_responder(connection, holder, limit_);
  if (!joiner && joiner.error().kind == pairing::PairWireError::Kind::timed_out) {
    return os::report("PAIRING_TIMEOUT: ceremony exceeded {}s", limit_.count());
  }
  if (!joiner) return os::report("PAIRING_ATTEMPT_FAIL: {}", joiner.error());

  const bool was_revoked = roster.is_tombstoned(joiner->subnet, joiner->peer_hex);
  if (const auto recorded = record_joiner(connection, *joiner, was_revoked); !recorded) {
    return os::report("PAIRING_ROSTER_SAVE_FAIL: {}", recorded.error());
  }
  os::report("PAIRED: joiner {} recorded in subnet '{}'", joiner->peer_hex, joiner->subnet);
  // The joiner learns this node's endpoints now, not at the next round.
  std::ignore = peer::request_advertise_now(home_);
}

// A pairing lifts only a revocation that was made before it began.
Result<> PairingHost::record_joiner(const transport::Connection& connection,
                                    const pairing::ResponderOutcome& joiner,
                                    bool was_revoked) const {
  record_ceremony_peer_addr(home_, connection);
  const NodeId self = own_key_.node_id();
  const trust::RosterEntry own = own_row(home_, self);
  trust::RosterEntry row = row_of_peer(connection, joiner.subnet);
  if (joiner.intro) {
    row.label = joiner.intro->label;
    row.machine_id = joiner.intro->machine_id;
  }
  return RosterStore::update(home_, [&](RosterStore& roster) {
    refresh_self_roster(roster, trust::load_serving_subnets(home_), home_, own);
    if (joiner.intro) {
      peer::repair_evict_superseded(home_, roster, joiner.subnet,
                                    {joiner.peer_hex, row.label, row.machine_id}, self);
    }
    if (was_revoked) roster.clear_tombstone(joiner.subnet, joiner.peer_hex);
    warn_of_reserved_label(row, "joined");
    roster.merge_entry(row);
  });
}

}  // namespace kiv::nethost
