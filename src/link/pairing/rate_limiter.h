// Bounds the guesses at a subnet's code: one ceremony at a time, and after each failure a pause
// that doubles from a second up to an hour. It counts by subnet, because node keys cost nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text/result.h"
#include "core/trust/join_pauses.h"

namespace kiv::pairing {

// How long a ceremony may take, on either side. One admitted that long ago has been abandoned.
inline constexpr std::uint64_t ceremony_limit_secs = 60;

struct PairingDenial {
  enum class Kind { busy, rate_limited };

  Kind kind = Kind::busy;
  std::uint64_t retry_after_secs = 0;  // Of `rate_limited`.

  std::string text() const;

  bool operator==(const PairingDenial&) const = default;
};

// It has no lock. It remembers every subnet that failed: ask only about those that the node holds.
class PairingRateLimiter {
 public:
  // Of the addresses that failed ceremonies came from, the latest that it keeps for each subnet.
  static constexpr std::size_t most_addresses = 8;

  // After an admission, record how it ended. One that is never recorded counts as a failure, of
  // the joiner at `from`.
  Result<void, PairingDenial> begin(const std::string& subnet, std::uint64_t now_secs,
                                    std::string_view from = {});
  void record_failure(const std::string& subnet, std::uint64_t now_secs);
  void record_success(const std::string& subnet);

  // The subnets with failures since their last success, by name. Their pause may be over.
  std::vector<trust::JoinPause> paused() const;

 private:
  struct PairingAttempt {
    bool in_flight = false;
    std::uint64_t started_secs = 0;
    std::uint64_t blocked_until_secs = 0;
    std::uint64_t pause_secs = 0;  // That of the last failure.
    std::uint32_t failures = 0;    // In a row.
    std::string joiner;            // Of the ceremony in flight.
    std::vector<std::string> failed_from;

    void count_failure(std::uint64_t now_secs);
  };

  std::unordered_map<std::string, PairingAttempt> attempts_;
};

}  // namespace kiv::pairing
