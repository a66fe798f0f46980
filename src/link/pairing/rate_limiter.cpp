/*
 * Keeps a record for each subnet that is idle, in flight or paused. An admission by begin puts it
 * in flight; a reported failure, or a later begin that finds the ceremony overdue, starts a pause;
 * a success erases the record. Callers supply the time, so nothing here reads a clock.
 */
#include "link/pairing/rate_limiter.h"

#include <algorithm>
#include <utility>

#include "core/trust/gate_ledger.h"

namespace kiv::pairing {

std::string PairingDenial::text() const {
  if (kind == Kind::busy) return "a pairing ceremony is already active for this subnet";
  return fmt::format("pairing rate-limited — retry in {}s", retry_after_secs);
}

void PairingRateLimiter::PairingAttempt::count_failure(std::uint64_t now_secs) {
  in_flight = false;
  // Stops at the maximum, since wrapping to 0 would shorten the pause again.
  if (failures < UINT32_MAX) ++failures;
  pause_secs = trust::wrong_code_backoff_ms(failures) / 1000;
  blocked_until_secs = now_secs + std::min(pause_secs, UINT64_MAX - now_secs);
  if (joiner.empty()) return;
  // A repeated address moves to the end, so the list has no duplicates and the one dropped is the
  // one that failed longest ago.
  std::erase(failed_from, joiner);
  if (failed_from.size() == most_addresses) failed_from.erase(failed_from.begin());
  failed_from.push_back(std::exchange(joiner, {}));
}

Result<void, PairingDenial> PairingRateLimiter::begin(const std::string& subnet,
                                                      std::uint64_t now_secs,
                                                      std::string_view from) {
  PairingAttempt& attempt = attempts_[subnet];
  if (attempt.in_flight) {
    // A clock set back to before the start gives 0, which keeps the ceremony busy.
    const std::uint64_t elapsed = now_secs - std::min(now_secs, attempt.started_secs);
    if (elapsed < ceremony_limit_secs) return fail(PairingDenial{PairingDenial::Kind::busy});
    // The pause starts now: a ceremony begun at 1000 and found at 1060, as a first failure, blocks
    // until 1061, and this call is refused too.
    attempt.count_failure(now_secs);
  }
  // A clock set back holds joins for no longer than the pause itself, counted from now.
  if (attempt.blocked_until_secs - std::min(attempt.blocked_until_secs, now_secs) >
      attempt.pause_secs) {
    attempt.blocked_until_secs = now_secs + attempt.pause_secs;
  }
  if (attempt.blocked_until_secs > now_secs) {
    return fail(
        PairingDenial{PairingDenial::Kind::rate_limited, attempt.blocked_until_secs - now_secs});
  }
  attempt.in_flight = true;
  attempt.started_secs = now_secs;
  attempt.joiner = from;
  return {};
}

void PairingRateLimiter::record_failure(const std::string& subnet, std::uint64_t now_secs) {
  const auto found = attempts_.find(subnet);
  if (found != attempts_.end()) found->second.count_failure(now_secs);
}

void PairingRateLimiter::record_success(const std::string& subnet) { attempts_.erase(subnet); }

std::vector<trust::JoinPause> PairingRateLimiter::paused() const {
  std::vector<trust::JoinPause> pauses;
  for (const auto& [subnet, attempt] : attempts_) {
    // Its first ceremony is still in flight.
    if (attempt.failures == 0) continue;
    pauses.push_back({.subnet = subnet,
                      .failures = attempt.failures,
                      .until_secs = attempt.blocked_until_secs,
                      .from = attempt.failed_from});
  }
  std::ranges::sort(pauses, {}, &trust::JoinPause::subnet);
  return pauses;
}

}  // namespace kiv::pairing
