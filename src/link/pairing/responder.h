// A member's side of a pairing: a stranger that proves the subnet's current code, the members' or
// the admins', is handed both seeds and the roster.
#pragma once

#include <cstdint>
#include <optional>

#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "link/pairing/frames.h"
#include "link/pairing/rate_limiter.h"
#include "link/transport/connection.h"

namespace kiv::pairing {

// What this node brings to one ceremony.
struct SeedHolder {
  const protocol::PublicKey& own_key;
  const trust::SubnetStore& subnets;  // Those that may be joined.
  const trust::RosterStore& roster;
  PairingRateLimiter& limiter;  // For this call alone while it runs.
  std::uint64_t now_secs;       // By the ceremony clock.
};

struct ResponderOutcome {
  SubnetName subnet;
  NodeId peer_hex;
  std::optional<NodeIntro> intro;
};

// Answers one ceremony on an accepted pair_alpn connection. Recording the joiner is the caller's
// job. The last frames may still be on their way when it returns: do not close the connection, but
// let the joiner do so, or drop it.
WireResult<ResponderOutcome> run_responder(const transport::Connection& connection,
                                           const SeedHolder& holder, os::Deadline deadline);

}  // namespace kiv::pairing
