// The addresses that have lately failed to dial, so that the next attempt can try another way.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/value.h"
#include "base/os/clock.h"

namespace kiv::trust {

// Safe from any thread. Two addresses are the same when their compact JSON texts are.
class FailedAddrs {
 public:
  static constexpr std::chrono::seconds time_to_live{600};

  explicit FailedAddrs(const os::Clock& clock) : clock_(clock) {}

  // A null address is ignored.
  void note_failed(std::string_view peer, const json::Value& address);
  bool is_failed(const json::Value& address) const;

  void clear_addr(const json::Value& address);
  void clear_peer(std::string_view peer);

 private:
  struct Failure {
    std::string peer;
    os::Instant noted_at;
  };

  bool is_recent(const Failure& failure) const;

  const os::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Failure> failures_;
};

// The process's own: the daemon and the brain do not share theirs.
FailedAddrs& failed_addrs();

}  // namespace kiv::trust
