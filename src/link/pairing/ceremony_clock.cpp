/*
 * Adds to the system's time an offset learnt from a time server, and keeps that offset with a
 * stamp of when it was measured. Readings go through offset_state(), which holds the mutex over
 * the freshness check, the queries and the report, so readers that arrive together share one
 * measurement. A failed measurement is kept like a good one, as offset 0 and uncorrected, and is
 * not retried until it goes stale.
 */
#include "link/pairing/ceremony_clock.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "base/text/utf8.h"
#include "link/pairing/ntp.h"
#include "link/pairing/totp.h"

namespace kiv::pairing {
namespace {

constexpr std::int64_t offset_lifetime_secs = 900;
constexpr std::int64_t clock_jump_secs = 3;
constexpr std::chrono::milliseconds server_timeout{1500};

bool servers_turned_off() { return os::env("KIV_NTP_SERVER") == "off"; }

std::vector<std::string> time_servers() {
  const auto chosen = os::env("KIV_NTP_SERVER");
  if (chosen == "off") return {};
  if (chosen && text::is_valid_utf8(*chosen)) return {*chosen};
  return {"time.cloudflare.com:123", "pool.ntp.org:123"};
}

// A state starts out as corrected, so a first failure is reported and a first success is not
// called a recovery. Further failures are silent, while an offset other than 0 is reported at each
// refresh.
void report_refresh(const OffsetState& before, const OffsetState& after,
                    std::string_view why_unasked) {
  if (after.corrected && !before.corrected) {
    os::report("NTP_TOTP_CORRECTED: NTP reachable again — ceremony clock re-synced");
  }
  if (before.corrected && !after.corrected) {
    os::report("NTP_TOTP_UNCORRECTED: {} — ceremony clock = raw system clock",
               why_unasked.empty() ? "all NTP servers unreachable" : why_unasked);
  }
  if (after.offset_secs != 0) {
    os::report(
        "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock "
        "untouched)",
        after.offset_secs);
  }
}

}  // namespace

std::uint64_t CeremonyClock::now_secs() {
  // The offset first: learning it can take seconds.
  const std::int64_t offset = offset_state().offset_secs;
  // The sum is signed, so an offset that reaches below zero gives 0 and not a huge unsigned
  // number.
  return std::max<std::int64_t>(static_cast<std::int64_t>(system_.now_secs()) + offset, 0);
}

OffsetState CeremonyClock::offset_state() {
  const std::lock_guard lock(mutex_);
  // Taken under the lock: a reader that has waited for another's measurement gets a later stamp
  // than that one, and finds it fresh.
  const Stamp now{system_.instant(), system_.now_ms()};
  if (is_fresh(now)) return state_;

  const auto offset = measure_offset();
  const OffsetState measured{.offset_secs = offset.value_or(0), .corrected = offset.has_value()};
  report_refresh(state_, measured, why_unasked());
  fetched_ = now;
  state_ = measured;
  return state_;
}

void CeremonyClock::force_refresh() {
  const std::lock_guard lock(mutex_);
  // state_ stays, as the next report compares with it.
  fetched_.reset();
}

bool CeremonyClock::is_fresh(const Stamp& now) const {
  if (!fetched_) return false;
  const auto age_secs = static_cast<std::int64_t>(os::to_ms(now.mono - fetched_->mono) / 1000);
  // A clock set back makes the unsigned difference wrap, and the cast turns it into a negative
  // age. With 10 s gone by on the steady clock, a wall age of 12 s is still fresh and one of 13 s
  // is a jump.
  const auto wall_age_secs = static_cast<std::int64_t>(now.wall_ms - fetched_->wall_ms) / 1000;
  return age_secs < offset_lifetime_secs && std::abs(wall_age_secs - age_secs) < clock_jump_secs;
}

std::string_view CeremonyClock::why_unasked() const {
  if (!enabled_) return "the time check is off on a node that listens on loopback only";
  if (servers_turned_off()) return "the time check is off (KIV_NTP_SERVER=off)";
  return {};
}

std::optional<std::int64_t> CeremonyClock::measure_offset() const {
  if (!enabled_) return std::nullopt;
  for (const std::string& server : time_servers()) {
    // The first server to answer decides. The system's time is read after the reply, so the wait
    // for silent servers does not enter the offset.
    if (const auto theirs = query_unix_secs(server, server_timeout)) {
      return static_cast<std::int64_t>(*theirs - system_.now_secs());
    }
  }
  return std::nullopt;
}

CeremonyClock& ceremony_clock() {
  static CeremonyClock clock(os::system_clock());
  return clock;
}

std::string describe_ceremony_clock() {
  const OffsetState clock = ceremony_offset_state();
  return fmt::format("TOTP step {}, offset {:+}s, {}", step_of(ceremony_now_secs()),
                     clock.offset_secs,
                     clock.corrected ? "NTP-corrected"
                     : ceremony_clock().why_unasked().empty()
                         ? "UNCORRECTED (raw system clock — no NTP server answered)"
                         : "UNCORRECTED (raw system clock — the time check is off)");
}

}  // namespace kiv::pairing
