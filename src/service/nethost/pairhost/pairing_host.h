// A member's side of a pairing, from the accepted connection to the joiner's row in the roster.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "link/pairing/responder.h"

namespace kiv::nethost {

// What a joiner's connection is closed with while another's ceremony runs.
inline constexpr std::uint64_t pairing_busy_code = 1;

// For any number of threads, of which one at a time holds a ceremony.
class PairingHost {
 public:
  // Clears what an earlier daemon said of paused joins: this one has counted nothing yet.
  PairingHost(Home home, protocol::PublicKey own_key, std::chrono::seconds limit);

  // Returns when the joiner has hung up, or has had its time. The outcome goes to the log.
  void respond(const transport::Connection& connection);

 private:
  void hold_ceremony(const transport::Connection& connection);
  // Says in the log, and in the file that `kiv subnet status` reads, which joins a ceremony paused.
  void tell_of_pauses(const std::vector<trust::JoinPause>& before) const;
  Result<> record_joiner(const transport::Connection& connection,
                         const pairing::ResponderOutcome& joiner, bool was_revoked) const;

  const Home home_;
  const protocol::PublicKey own_key_;
  const std::chrono::seconds limit_;

  std::mutex ceremony_;  // Never waited for. Guards the limiter.
  pairing::PairingRateLimiter limiter_;
};

}  // namespace kiv::nethost
