// What both sides of a pairing write down.
//
// A ceremony can last a minute, in which a node may be revoked or a seed rotated. So nothing that
// was loaded before it is ever saved: its changes are applied within an update of each store.
#pragma once

#include <string_view>

#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "link/transport/connection.h"

namespace kiv::nethost {

// Puts own_row(), under the node's present lease, into each of the subnets.
void refresh_self_roster(trust::RosterStore& roster, const trust::SubnetStore& subnets,
                         const Home& home, trust::RosterEntry own);

// A row for the connection's peer, with the address at which it is being reached.
trust::RosterEntry row_of_peer(const transport::Connection& connection, const SubnetName& subnet);

// Into the address book. A failure is reported, and the pairing stands.
void record_ceremony_peer_addr(const Home& home, const transport::Connection& connection);

// Reports a node whose name the web routes keep for themselves. `how` is "joined" or "learned in".
void warn_of_reserved_label(const trust::RosterEntry& row, std::string_view how);

}  // namespace kiv::nethost
