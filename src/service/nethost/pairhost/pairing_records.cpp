/*
 * Prepares the roster rows that a pairing needs and records the peer's address.
 * refresh_self_roster() changes the roster it is given and leaves saving to the caller, while
 * record_ceremony_peer_addr() goes to the address book on its own and turns a failure into a
 * report.
 */
#include "service/nethost/pairhost/pairing_records.h"

#include "base/json/json.h"
#include "base/os/output.h"
#include "core/protocol/web_names.h"
#include "core/trust/epoch.h"
#include "core/trust/peer_addrs.h"
#include "service/nethost/own_row.h"

namespace kiv::nethost {
namespace {

// Serves both the roster row and the address book, so that a peer's address has the same form in
// each.
json::Value conn_addr_json(const transport::Connection& connection) {
  return json::to_value(conn_remote_addr(connection));
}

}  // namespace

void refresh_self_roster(trust::RosterStore& roster, const trust::SubnetStore& subnets,
                         const Home& home, trust::RosterEntry own) {
  // `own` is a copy that is given each subnet's name in turn; with no subnets the roster stays as
  // it was.
  own.lease_epoch = trust::EpochSource::load(home).current();
  for (const trust::SubnetRecord& subnet : subnets.subnets) {
    own.subnet = subnet.name.str();
    roster.upsert_self(own);
  }
}

trust::RosterEntry row_of_peer(const transport::Connection& connection, const SubnetName& subnet) {
  trust::RosterEntry row = row_seen_now(connection.remote_id());
  row.subnet = subnet.str();
  row.address = conn_addr_json(connection);
  return row;
}

void record_ceremony_peer_addr(const Home& home, const transport::Connection& connection) {
  const NodeId peer = connection.remote_id();
  const auto recorded = trust::PeerAddrStore::record(home, peer, conn_addr_json(connection));
  if (!recorded) os::report("PEER_ADDR_SEED_FAIL:{}: {}", peer, recorded.error());
}

void warn_of_reserved_label(const trust::RosterEntry& row, std::string_view how) {
  if (!protocol::is_reserved_web_facet(row.label)) return;
  os::report(
      "WEB_NODE_RESERVED: {} ({}) {} {}; node-prefix URLs are unavailable until its OS hostname "
      "changes (join accepted)",
      row.label, row.pubkey_hex, how, row.subnet);
}

}  // namespace kiv::nethost
