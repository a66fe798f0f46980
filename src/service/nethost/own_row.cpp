#include "service/nethost/own_row.h"

#include "core/home/machine_id.h"
#include "core/trust/host_label.h"
#include "link/pairing/ceremony_clock.h"

namespace kiv::nethost {

trust::RosterEntry row_seen_now(const NodeId& node) {
  return {.pubkey_hex = node.str(), .last_seen = std::to_string(pairing::ceremony_now_secs())};
}

trust::RosterEntry own_row(const Home& home, const NodeId& self) {
  trust::RosterEntry row = row_seen_now(self);
  row.label = trust::os_hostname().value_or("");
  row.machine_id = home::machine_id_hash(home).value_or("");
  return row;
}

}  // namespace kiv::nethost
