/*
 * Applies the roster to this node's own state: one function lifts the epoch counter above the
 * node's listed leases, the other fills gaps in the address book. Both report a problem and carry
 * on.
 */
#include "core/trust/roster_upkeep.h"

#include "base/os/output.h"
#include "base/text/quote.h"

namespace kiv::trust {

std::uint64_t heal_self_lease(const RosterStore& roster, std::string_view node_hex,
                              const EpochSource& counter) {
  const std::uint64_t ceiling = roster.self_lease_ceiling(node_hex);
  const auto moved = counter.fast_forward_past(ceiling);
  // Read after the attempted jump, so it is right either way: past a ceiling of 7 a counter at 0
  // gives 8, or still 0 when the jump was not saved.
  const std::uint64_t lease = counter.current();
  if (!moved) {
    os::report(
        "EPOCH_FAST_FORWARD_SKIP:{}: could not persist the jump past fleet lease {}: {} — "
        "advertising at {} until the next pass",
        node_hex, ceiling, moved.error(), lease);
  }
  return lease;
}

bool reconcile_peeraddrs(PeerAddrStore& book, std::string_view self_hex,
                         std::span<const RosterEntry> rows, const FailedAddrs& failed) {
  bool changed = false;
  for (const RosterEntry& row : rows) {
    const std::string& peer = row.pubkey_hex;
    if (peer == self_hex || !row.address) continue;
    // Without this check a row could point one peer's key at another node's address.
    if (const auto id = addr_peer_id(*row.address); id != peer) {
      os::report(
          "PEERADDR_INVARIANT_REJECT:{}: roster entry advertises an address whose id is {} — not "
          "reconciled",
          peer, text::quote(id));
      continue;
    }
    // All three must hold to refuse the offer. A peer with no stored address takes even a failed
    // one, since there is nothing to lose.
    const bool no_better =
        book.get(peer) && book.is_suspect(peer) && failed.is_failed(*row.address);
    if (!book.valid_route(peer) && !no_better) changed |= book.put(peer, *row.address);
  }
  return changed;
}

}  // namespace kiv::trust
