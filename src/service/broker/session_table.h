// The live sessions, and the gate that lets an endpoint have only one of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/broker/session.h"

namespace kiv::broker {

class SessionTable;

// The right to build an endpoint's session, given up on destruction. One that sits too long in a
// phase is taken over by the next request, and from then on means nothing.
class WakeClaimGuard {
 public:
  WakeClaimGuard(WakeClaimGuard&& other) noexcept;
  ~WakeClaimGuard();

  void enter_phase(std::string_view phase) const;

 private:
  friend SessionTable;
  WakeClaimGuard(SessionTable& table, std::string endpoint, std::uint64_t gen);

  SessionTable* table_;
  std::string endpoint_;
  std::uint64_t gen_;
};

// For any number of threads. A session that is found stays usable after it has left the table.
class SessionTable {
 public:
  explicit SessionTable(const os::Clock& clock) : clock_(clock) {}

  // From 1, and never the same twice.
  std::uint64_t take_id() { return next_id_++; }

  // Fails with not_found, "no such session <id>".
  Result<SessionRef> get(std::uint64_t id) const;
  // Null when none hosts it. The empty text names no endpoint.
  SessionRef session_for_endpoint(std::string_view endpoint) const;
  // Oldest first.
  std::vector<SessionRef> all() const;
  // The endpoints whose session is being built. One is listed here until after it is in the
  // table, so that a look here and then at all() misses no session that began meanwhile.
  std::vector<std::string> starting() const;

  void insert(SessionRef session);
  // False when it was not there.
  bool remove(std::uint64_t id);
  // False when it is still there at the deadline.
  bool wait_removed(std::uint64_t id, os::Deadline deadline) const;

  // The endpoint's session, or else the right to build it. Waits while another holds that right.
  std::variant<SessionRef, WakeClaimGuard> find_or_claim(const std::string& endpoint);

 private:
  friend WakeClaimGuard;

  struct SpawnClaim {
    std::string phase;
    os::Instant phase_since;
    std::uint64_t gen = 0;

    os::Duration ceiling() const;
  };

  SessionRef hosting(std::string_view endpoint) const;

  const os::Clock& clock_;
  std::atomic<std::uint64_t> next_id_ = 1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::uint64_t, SessionRef> sessions_;
  std::map<std::string, SpawnClaim> spawn_claims_;
  std::uint64_t claim_gen_ = 0;
};

// By endpoint, for the sessions that host one.
std::map<std::string, Attachment> attachment_snapshot(const SessionTable& sessions);

// Whether a controller on this node has been stuck in one write for the whole write bound.
bool any_local_controller_wedged(const SessionTable& sessions);

}  // namespace kiv::broker
