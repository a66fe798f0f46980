#pragma once

#include "core/trust/roster.h"

namespace kiv::nethost {

// A roster row for the node as seen just now, with nothing else filled in. It reads the ceremony
// clock, which may wait for a time server: call it before taking a store's lock.
trust::RosterEntry row_seen_now(const NodeId& node);

// The same for this node, with its host name and machine id.
trust::RosterEntry own_row(const Home& home, const NodeId& self);

}  // namespace kiv::nethost
