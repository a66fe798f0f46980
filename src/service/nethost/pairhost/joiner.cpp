#include "service/nethost/pairhost/joiner.h"

#include <utility>

#include "base/os/output.h"
#include "core/peer/advertise_now.h"
#include "link/pairing/ceremony_clock.h"
#include "link/pairing/initiator.h"
#include "service/nethost/own_row.h"
#include "service/nethost/pairhost/member_search.h"
#include "service/nethost/pairhost/pairing_records.h"

namespace kiv::nethost {
namespace {

using pairing::PairWireError;
using transport::Connection;
using trust::RosterEntry;
using trust::RosterStore;
using trust::SubnetStore;

struct Paired {
  Connection connection;
  pairing::Admission admission;
};

bool closed_as_busy(const Connection& connection) {
  const auto closure = connection.closed(std::chrono::seconds(0));
  return closure && closure->cause == transport::Closure::Cause::closed_by_peer &&
         closure->code == pairing_busy_code;
}

class Joiner {
 public:
  Joiner(const NetHost& host, const JoinOrder& order, SubnetName subnet)
      : host_(host), order_(order), subnet_(std::move(subnet)) {}

  // One ceremony, in which the member also takes the code of the step before: a code that changed
  // between its being read and its being typed costs no second guess.
  JoinResult<Paired> join_ceremony() const {
    const Connection connection =
        KIV_TRY(connect_seed_holder(host_, subnet_, order_.code, order_.responder_addr));
    auto admission = pairing::run_initiator(connection,
                                            {.own_key = host_.identity().public_key(),
                                             .subnet = subnet_,
                                             .code = order_.code,
                                             .now_secs = pairing::ceremony_now_secs(),
                                             .intro = host_information()},
                                            host_.limits().pairing.ceremony);
    if (admission) return Paired{connection, *std::move(admission)};
    if (closed_as_busy(connection)) {
      return fail(JoinFail::refused({pairing::PairingDenial::Kind::busy}));
    }
    return fail(failure_for(admission.error()));
  }

 private:
  std::optional<pairing::NodeIntro> host_information() const {
    const RosterEntry own = own_row(host_.home(), host_.node_id());
    if (own.label.empty() || own.machine_id.empty()) return std::nullopt;
    return pairing::NodeIntro{own.label, own.machine_id};
  }

  JoinFail failure_for(const PairWireError& error) const {
    using enum PairWireError::Kind;
    switch (error.kind) {
      case key_confirmation: return JoinFail::wrong_code();
      case refused: return JoinFail::refused(error.denial);
      case step_outside_window: return JoinFail::clock_step();
      case unknown_subnet: return JoinFail::unknown_subnet(subnet_);
      case timed_out:
        return JoinFail::other(
            fmt::format("ceremony exceeded {}s", host_.limits().pairing.ceremony.count()));
      case io:
      case protocol:
      case handshake: break;
    }
    return JoinFail::other(error.text);
  }

  const NetHost& host_;
  const JoinOrder& order_;
  const SubnetName subnet_;
};

// The member's own row comes without an address.
void stamp_roster_responder(RosterStore& roster, const RosterEntry& responder) {
  for (RosterEntry& row : roster.members) {
    if (row.subnet != responder.subnet) continue;
    if (roster.is_member(row.subnet, row.pubkey_hex)) warn_of_reserved_label(row, "learned in");
    if (row.pubkey_hex == responder.pubkey_hex) row.address = responder.address;
  }
  roster.merge_entry(responder);
}

// Whether the member was in this node's roster already, through a subnet that both hold.
Result<ipc::JoinTrust> store_admission(const NetHost& host, const Paired& paired,
                                       const RaiseNotice& raise) {
  const Home& home = host.home();
  const trust::JoinedSubnet& subnet = paired.admission.subnet;
  const RosterEntry responder = row_of_peer(paired.connection, subnet.name);
  // Asked before this node holds the seed: from then on the member's own rows can come in over a
  // connection of its brain, and would pass for a trust that was there before the ceremony.
  const auto trust = RosterStore::load(home).is_member_any(responder.pubkey_hex)
                         ? ipc::JoinTrust::already_trusted
                         : ipc::JoinTrust::pinned;
  record_ceremony_peer_addr(home, paired.connection);
  KIV_TRY(with_context("seed save", SubnetStore::update(home, [&](SubnetStore& store) {
                         return adopt_subnet(store, paired.admission, os::system_clock());
                       })));
  capture_or_advise_subnet_mode(home, subnet.name, subnet.mode, raise);

  const RosterEntry own = own_row(home, host.node_id());
  const auto saved = RosterStore::update(home, [&](RosterStore& roster) {
    adopt_roster(roster, paired.admission);
    // The member has just lifted it, and would take it back from here at the next connection.
    roster.clear_tombstone(subnet.name, host.node_id());
    stamp_roster_responder(roster, responder);
    refresh_self_roster(roster, SubnetStore::load(home), home, own);
  });
  KIV_TRY(with_context("roster save", saved));
  // The members learn this node's endpoints now, not at the next round.
  std::ignore = peer::request_advertise_now(home);
  return trust;
}

}  // namespace

JoinResult<ipc::JoinTrust> pair_join(const NetHost& host, const JoinOrder& order,
                                     const RaiseNotice& raise) {
  const auto subnet = SubnetName::parse(order.subnet);
  if (!subnet) return fail(JoinFail::other(subnet.error().text));
  const Paired paired = KIV_TRY(Joiner(host, order, *subnet).join_ceremony());
  const auto stored = store_admission(host, paired, raise);
  if (!stored) return fail(JoinFail::other(stored.error().text));
  return *stored;
}

}  // namespace kiv::nethost
