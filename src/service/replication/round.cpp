// One round of the pump: who to reach, dialing those not connected, following the presence events
// for a bounded time, and stepping each peer as soon as it is connected.
#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/names.h"
#include "base/os/output.h"
#include "core/home/machine_id.h"
#include "core/peer/advertise_now.h"
#include "core/trust/failed_addrs.h"
#include "core/trust/host_label.h"
#include "core/trust/peer_addrs.h"
#include "core/trust/roster_upkeep.h"
#include "service/replication/pump_run.h"

namespace kiv::replication {

namespace {

using namespace std::chrono_literals;

constexpr os::Duration first_backoff = 5s;
// How long a round waits for the outcomes of its dials.
constexpr os::Duration dial_window = 12s;

// Decides how far an error reaches. When a dial or a step times out, the broker is taken to be at
// fault and the round ends through fail; other errors there cost one peer. In follow_presence it
// is the reverse: a timeout only means that no event came.
bool is_timeout(const Error& error) { return error.kind == ErrorKind::timed_out; }

std::string address_text(const json::Value& address) {
  return address.is_null() ? "none" : json::write(address);
}

}  // namespace

// Expects one flag in `due` for each worker, and at least one worker, since due[0] is read
// unchecked. All due workers finish pre_round before the first peer is stepped, so the steps can
// rely on what it prepared. An error from dialing skips the wait for events.
Result<> PumpRun::run_round(std::vector<bool> due) {
  Round round{.due = std::move(due), .ctx = RoundCtx::load(setup_.home)};
  if (round.due[0]) check_own_address(round);
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (round.due[i]) workers_[i]->pre_round(round.ctx);
  }
  round.targets = round_targets(round.ctx, setup_.registry->node());
  update_health(round);
  KIV_TRY(dial_targets(round));
  return follow_presence(round);
}

// When the daemon listens elsewhere than this node's roster rows say, they are written anew, and
// the peers learn it with the roster and with the next advertisement.
void PumpRun::check_own_address(const Round& round) {
  const auto status = broker_.net_status();
  // Without a known address there is nothing to compare, and going on would write a null one into
  // the roster.
  if (!status || status->addr.is_null() || round.ctx.subnets.subnets.empty()) return;
  const Home& home = setup_.home;
  const NodeId& self = setup_.registry->node();
  const auto roster = trust::RosterStore::load(home);
  const auto current = [&](const trust::SubnetRecord& subnet) {
    const auto* row = roster.find(subnet.name, self);
    return row && row->address && *row->address == status->addr;
  };
  // One row that is missing or out of date is enough to have them all written again, so that they
  // share one lease.
  if (std::ranges::all_of(round.ctx.subnets.subnets, current)) return;

  const std::uint64_t lease = setup_.registry->with_epoch([&](const trust::EpochSource& counter) {
    return trust::heal_self_lease(roster, self, counter);
  });
  const std::string label = trust::os_hostname().value_or("");
  const std::string machine = home::machine_id_hash(home).value_or("");
  const std::string stamp = fmt::format("{}", os::now_secs());
  const auto saved = trust::RosterStore::update(home, [&](trust::RosterStore& store) {
    for (const trust::SubnetRecord& subnet : round.ctx.subnets.subnets) {
      store.upsert_self({.pubkey_hex = self.str(),
                         .subnet = subnet.name.str(),
                         .label = label,
                         .machine_id = machine,
                         .address = status->addr,
                         .last_seen = stamp,
                         .lease_epoch = lease});
    }
  });
  // If the roster could not be written, no advertisement is asked for; the next check finds the
  // same difference and tries again.
  if (!saved) return;
  std::ignore = peer::request_advertise_now(home);
  os::report(
      "SELF_ADDR_REBIND:{}: live endpoint address differs from our advertised roster row — "
      "re-authored at lease {}, advertise requested",
      self, lease);
}

void PumpRun::update_health(Round& round) {
  const std::uint64_t now_ms = os::now_ms();
  std::set<std::string> targets;
  for (const auto& [peer, subnets] : round.targets) targets.insert(peer);
  // Compared before set_targets replaces the old set; afterwards the two would be equal.
  const bool new_targets = targets != health_.targets;
  health_.set_targets(targets, now_ms);
  // Zero means that nothing has been admitted yet and must not pass for a time. The larger value
  // wins, so the recorded time does not go back.
  if (const std::uint64_t admitted = setup_.registry->last_admit_ms(); admitted != 0) {
    health_.last_registry_admit_ms = std::max(health_.last_registry_admit_ms.value_or(0), admitted);
  }
  std::set<std::string> absent;
  // Only this round's targets count: an unroutable node that shares no served subnet is not noted
  // as absent.
  for (const auto& [node, routable] : setup_.registry->node_routability()) {
    if (!routable && targets.contains(node.str())) absent.insert(node.str());
  }
  health_.note_node_absence(std::move(absent), now_ms);
  // The record is written at the end of the round, which a silent peer holds up for seconds: the
  // status commands, which read it over what the connections show, would have no peers to show.
  if (new_targets) std::ignore = peer::save_pump_health(setup_.home, health_);
  // Set after the workers' preparation, so that a slow pre_round does not eat into the dial
  // window. It must be set before dial_targets, which measures back-offs against it.
  round.start = os::now();
}

Result<> PumpRun::dial_targets(Round& round) {
  for (const auto& [peer, subnets] : round.targets) {
    // A connected peer is stepped at once and not dialed again.
    if (const auto held = connections_.current(peer)) {
      KIV_TRY(step_peer(round, peer, *held));
      continue;
    }
    // An entry whose time has passed does not stop the dial, but it stays in the map: another
    // failure then doubles its wait.
    if (const auto wait = backoffs_.find(peer);
        wait != backoffs_.end() && wait->second.not_before > round.start) {
      continue;
    }
    const trust::Route route =
        trust::choose_route(peer, trust::PeerAddrStore::load(setup_.home), round.ctx.roster.members,
                            &trust::failed_addrs());
    const auto node = NodeId::parse(peer);
    // No dial was made, so no back-off is set and the next round looks for a route again. The
    // report is printed only when note_failed returns true.
    if (!route.address || !node) {
      if (health_.note_failed(peer, "address-resolution", connected_peers(), os::now_ms())) {
        os::report("PUMP_PEER_FAIL:{}:stage=address-resolution: no route (leg={}) {}", peer,
                   json::name_of(route.leg), clocks());
      }
      continue;
    }
    if (setup_.hooks.dial_submit) setup_.hooks.dial_submit(*node, route.leg, *route.address);
    const auto submitted = broker_.submit_dial(*route.address);
    if (!submitted) {
      if (is_timeout(submitted.error())) return fail(submitted.error());
      os::report("PUMP_PEER_FAIL:{}:{} leg={} {}", peer, submitted.error().text,
                 json::name_of(route.leg), clocks());
      health_.note_failed(peer, "submit", connected_peers(), os::now_ms());
      back_off(round, peer);
      continue;
    }
    // The broker has only accepted the dial; how it went comes later as an event. While a peer is
    // in `submitted`, follow_presence keeps waiting; its leg is kept for the failure report.
    round.submitted.insert(peer);
    round.legs[peer] = route.leg;
  }
  return {};
}

Result<> PumpRun::follow_presence(Round& round) {
  while (true) {
    if (!waiting_.empty()) {
      // Taken off the queue before it is handled: an error leaves this method at once, and the
      // event would otherwise be handled twice.
      const ipc::NetPresenceEvent event = std::move(waiting_.front());
      waiting_.pop_front();
      KIV_TRY(on_presence(round, event));
      continue;
    }
    // Worked out anew on each pass, as `submitted` shrinks. With dials open, the round waits until
    // 12 s after its start. If the last one is answered after 3 s, the deadline becomes the
    // present moment, and the round ends once no more events are at hand.
    const os::Deadline deadline =
        round.submitted.empty() ? os::Deadline(os::now()) : os::Deadline(round.start + dial_window);
    // A pump that waits for its dials is not stalled.
    beat_heart(os::now());
    // Wakes for the next heartbeat if that comes before the deadline. Such a timeout ends nothing:
    // the loop beats the heart and reads on.
    auto event = events_.read_event_until(std::min(deadline, os::Deadline(next_heartbeat())));
    if (!event) {
      if (!is_timeout(event.error())) return fail(event.error());
      if (deadline.passed()) return {};
      continue;
    }
    if (const auto* presence = std::get_if<ipc::NetPresenceEvent>(&*event)) {
      KIV_TRY(on_presence(round, *presence));
    }
  }
}

Result<> PumpRun::on_presence(Round& round, const ipc::NetPresenceEvent& event) {
  const std::string& peer = event.remote_id_hex;
  if (event.kind == "connected") {
    // Done for peers outside this round's targets too, so that a later round finds the connection.
    // Only a target is stepped below.
    connections_.opened(peer, event.conn_id);
    backoffs_.erase(peer);
    round.submitted.erase(peer);
    if (!event.remote_addr.is_null()) {
      std::ignore = trust::PeerAddrStore::record(setup_.home, peer, event.remote_addr);
    }
    trust::failed_addrs().clear_peer(peer);
    // A round that a silent peer held up comes to the event late: the dial went well back then.
    health_.note_connected(peer, connected_peers(), event.at_ms.value_or(os::now_ms()));
    if (round.targets.contains(peer)) return step_peer(round, peer, event.conn_id);
  } else if (event.kind == "dial-failed") {
    // The failure may belong to a dial that this round did not submit, and then there is no leg to
    // name.
    const auto leg = round.legs.find(peer);
    std::ignore =
        os::try_print(os::Stream::err,
                      fmt::format("PUMP_PEER_FAIL:{}:{} leg={} addr={} {}\n", peer,
                                  event.reason.value_or("dial failed"),
                                  leg == round.legs.end() ? "unknown" : json::name_of(leg->second),
                                  address_text(event.remote_addr), clocks()));
    round.submitted.erase(peer);
    health_.note_failed(peer, peer::parse_stage(event.reason.value_or("")), connected_peers(),
                        os::now_ms());
    back_off(round, peer);
    std::ignore = trust::PeerAddrStore::demote_seed(setup_.home, peer);
    // The next dial chooses its route with this list at hand, so a failed address can count
    // against it.
    trust::failed_addrs().note_failed(peer, event.remote_addr);
  } else if (event.kind == "disconnected") {
    // Forgotten first, so that connected_peers no longer counts this connection when the health
    // record is set.
    connections_.forget(peer, event.conn_id);
    health_.set_connected(connected_peers());
  }
  return {};
}

// Each due worker, for each subnet that the peer shares with this node. A failure other than the
// broker's drops the peer from this round.
Result<> PumpRun::step_peer(const Round& round, const std::string& peer, std::uint64_t conn_id) {
  const auto node = NodeId::parse(peer);
  const auto shared = round.targets.find(peer);
  if (!node || shared == round.targets.end()) return {};
  const PeerIo io{.broker = broker_, .epoch = epoch_, .conn_id = conn_id};
  for (const SubnetName& subnet : shared->second) {
    // The subnets form the outer loop. With home and work shared and workers 0 and 2 due, the
    // order is home 0, home 2, work 0, work 2.
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (!round.due[i]) continue;
      const auto stepped = workers_[i]->peer_step(io, subnet, *node, round.ctx);
      if (stepped) continue;
      if (is_timeout(stepped.error())) return fail(stepped.error());
      os::report("PUMP_PEER_FAIL:{}:{} {}", peer, stepped.error().text, clocks());
      // The connection is forgotten as well, so that a later round does not step the peer over it.
      // Success is returned because the round goes on with the other peers.
      connections_.forget(peer, conn_id);
      back_off(round, peer);
      return {};
    }
  }
  return {};
}

// Doubles the wait with each failure, 5 s, 10 s, 20 s and so on up to max_backoff, until a
// connection erases the entry. The time runs from the start of the round and not from the failure,
// so a slow round uses up part of it.
void PumpRun::back_off(const Round& round, const std::string& peer) {
  const auto held = backoffs_.find(peer);
  const os::Duration wait =
      held == backoffs_.end() ? first_backoff : std::min(2 * held->second.wait, max_backoff);
  backoffs_[peer] = {.not_before = round.start + wait, .wait = wait};
}

std::set<std::string> PumpRun::connected_peers() const { return connections_.peers(); }

}  // namespace kiv::replication
