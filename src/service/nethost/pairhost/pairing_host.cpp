/*
 * Runs the answering side of pairings, one ceremony at a time, and writes down who has joined.
 * respond() takes the turn or closes the connection as busy; hold_ceremony() loads the stores,
 * runs the responder and passes a proven joiner to record_joiner(), which applies the changes in
 * one update of the roster. The rate limiter is shared by all ceremonies and is used under the
 * ceremony's lock. After each ceremony tell_of_pauses() compares the limiter with its state
 * before, and saves and logs what has changed.
 */
#include "service/nethost/pairhost/pairing_host.h"

#include <algorithm>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "core/peer/advertise_now.h"
#include "core/peer/superseded.h"
#include "core/trust/attachment.h"
#include "core/trust/join_pauses.h"
#include "link/pairing/ceremony_clock.h"
#include "service/nethost/own_row.h"
#include "service/nethost/pairhost/pairing_records.h"

namespace kiv::nethost {
namespace {

using trust::RosterStore;

// For the joiner to read the last frames.
constexpr std::chrono::seconds hang_up_patience{10};

// The limiter counts by the ceremony clock, which a time server may set apart from this machine's;
// the log and `kiv subnet status` go by this machine's.
std::vector<trust::JoinPause> by_system_clock(std::vector<trust::JoinPause> pauses,
                                              std::uint64_t ceremony_now, std::uint64_t now) {
  // Carries over the time that is left: a pause until 1000 at ceremony time 940 has 60s to go, and
  // at system time 500 becomes 560. One that is already over ends at `now`; without the min its
  // unsigned difference would wrap round to a huge number.
  for (trust::JoinPause& pause : pauses) {
    pause.until_secs = now + (pause.until_secs - std::min(pause.until_secs, ceremony_now));
  }
  return pauses;
}

}  // namespace

PairingHost::PairingHost(Home home, protocol::PublicKey own_key, std::chrono::seconds limit)
    : home_(std::move(home)), own_key_(std::move(own_key)), limit_(limit) {
  // Where there is no file there is nothing to clear, and none is made.
  if (!os::exists(trust::JoinPauses::file(home_).path)) return;
  if (const auto cleared = trust::JoinPauses::save(home_, {}); !cleared) {
    os::report("PAIR_JOINS_PAUSED_SAVE_FAIL: {}", cleared.error());
  }
}

void PairingHost::respond(const transport::Connection& connection) {
  std::unique_lock turn(ceremony_, std::try_to_lock);
  if (!turn) return connection.close(pairing_busy_code, "pairing busy");
  // Taken under the lock and before the ceremony, as the state that tell_of_pauses() compares
  // with.
  const std::vector<trust::JoinPause> before = limiter_.paused();
  hold_ceremony(connection);
  tell_of_pauses(before);
  // Given up before the wait below, or a joiner that is slow to hang up would keep others out for
  // ten seconds more.
  turn.unlock();
  if (!connection.closed(hang_up_patience)) connection.close(0, "");
}

void PairingHost::hold_ceremony(const transport::Connection& connection) {
  const trust::SubnetStore subnets = trust::load_serving_subnets(home_);
  RosterStore roster = RosterStore::load(home_);
  // Changes this copy alone, for the ceremony to work with; record_joiner() puts the own rows into
  // the stored roster.
  refresh_self_roster(roster, subnets, home_, own_row(home_, own_key_.node_id()));
  const pairing::SeedHolder holder{own_key_, subnets, roster, limiter_,
                                   pairing::ceremony_now_secs()};

  const auto joiner = pairing::run_responder(connection, holder, limit_);
  if (!joiner && joiner.error().kind == pairing::PairWireError::Kind::timed_out) {
    return os::report("PAIRING_TIMEOUT: ceremony exceeded {}s", limit_.count());
  }
  if (!joiner) return os::report("PAIRING_ATTEMPT_FAIL: {}", joiner.error());

  // Asked of the copy from before the ceremony: a revocation made while it ran gives false here,
  // so its tombstone stays.
  const bool was_revoked = roster.is_tombstoned(joiner->subnet, joiner->peer_hex);
  if (const auto recorded = record_joiner(connection, *joiner, was_revoked); !recorded) {
    return os::report("PAIRING_ROSTER_SAVE_FAIL: {}", recorded.error());
  }
  os::report("PAIRED: joiner {} recorded in subnet '{}'", joiner->peer_hex, joiner->subnet);
  // The joiner learns this node's endpoints now, not at the next round.
  std::ignore = peer::request_advertise_now(home_);
}

void PairingHost::tell_of_pauses(const std::vector<trust::JoinPause>& before) const {
  const std::vector<trust::JoinPause> counted = limiter_.paused();
  // Most importantly a ceremony that changed no pause leaves the file and the log alone.
  if (counted == before) return;
  const std::uint64_t now = os::now_ms() / 1000;
  const std::vector<trust::JoinPause> after =
      by_system_clock(counted, pairing::ceremony_now_secs(), now);
  // Saved before it is logged, so that `kiv subnet status` shows whatever the log has told of.
  if (const auto saved = trust::JoinPauses::save(home_, after); !saved) {
    os::report("PAIR_JOINS_PAUSED_SAVE_FAIL: {}", saved.error());
  }
  for (const trust::JoinPause& pause : after) {
    const auto earlier = std::ranges::find(before, pause.subnet, &trust::JoinPause::subnet);
    // Logs a subnet that was not paused before or whose failures have grown, say from 2 to 3; a
    // pause that stands as it was is not told of again.
    if (earlier != before.end() && earlier->failures >= pause.failures) continue;
    os::report(
        "PAIR_JOINS_PAUSED:{}: {} — anyone who reaches this node may cause this by "
        "guessing at the subnet's code",
        pause.subnet, trust::describe_pause(pause, now));
  }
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
    // The subnets are loaded again, since they may have changed while the ceremony ran.
    refresh_self_roster(roster, trust::load_serving_subnets(home_), home_, own);
    if (joiner.intro) {
      // Needs the label and machine id of the intro to tell which older keys belong to the same
      // machine, so without an intro nothing is evicted.
      peer::repair_evict_superseded(home_, roster, joiner.subnet,
                                    {joiner.peer_hex, row.label, row.machine_id}, self);
    }
    if (was_revoked) roster.clear_tombstone(joiner.subnet, joiner.peer_hex);
    warn_of_reserved_label(row, "joined");
    roster.merge_entry(row);
  });
}

}  // namespace kiv::nethost
