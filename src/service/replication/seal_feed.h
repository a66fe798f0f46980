// The seal feed, by which every member of a subnet comes to hold the subnet's seals and
// enrollments. It only ever adds: a record whose key is held already is left as it is held, however
// it differs.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/peer/seal_feed.h"
#include "service/dispatch/family_table.h"
#include "service/notify/policy.h"

namespace kiv::replication {

// The seals bound to the subnet, then its enrollments, each in the order of its store. A seal whose
// minter is no address binds no subnet and never leaves. Empty when there is nothing to send.
std::string emit_seal_feed(const trust::SealStore& seals, const trust::EnrollStore& enrollments,
                           std::string_view subnet);
// The same from this node's stores, as they are now. A store that does not read sends nothing, so
// this never fails.
Result<std::string> seal_feed_of(const Home& home, std::string_view subnet);

struct SealTally {
  std::size_t applied = 0;  // Passed the checks, whether or not the store changed.
  std::size_t dropped = 0;

  bool operator==(const SealTally&) const = default;
};

// Takes in what `peer` sent, as far as it is a member of each record's subnet. The stores are
// changed under their locks, so that feeds and ceremonies in any process lose nothing of each
// other.
Result<SealTally> apply_seal_batch(const Home& home, const notify::NotifPolicy& policy,
                                   const NodeId& peer, std::span<const peer::SealWireRecord> batch);

// Reads the stream to its end: "seal feed: 2 applied, 0 dropped".
Result<std::string> serve_seal_feed(const Home& home, dispatch::InboundStream& stream);

}  // namespace kiv::replication
