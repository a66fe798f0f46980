// Time-based one-time codes (RFC 6238): six digits that change every 30 seconds, as authenticator
// apps show them. The time to pass is the ceremony clock's (ceremony_clock.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/trust/subnet_seed.h"

namespace kiv::pairing {

using TotpSeed = trust::SubnetSeed;

inline constexpr std::uint64_t step_secs = 30;
inline constexpr int code_digits = 6;

constexpr std::uint64_t step_of(std::uint64_t unix_secs) { return unix_secs / step_secs; }
// Stops at step 0.
constexpr std::uint64_t step_before(std::uint64_t step, std::uint64_t back = 1) {
  return step > back ? step - back : 0;
}

// Always six digits, with zeros in front.
std::string code_at_step(const TotpSeed& seed, std::uint64_t step);
inline std::string code_at(const TotpSeed& seed, std::uint64_t unix_secs) {
  return code_at_step(seed, step_of(unix_secs));
}

// Whether the code, without the white space around it, is that of this step, the last or the next.
// The time it takes does not tell which.
bool code_matches_window(const TotpSeed& seed, std::string_view code, std::uint64_t now_secs);

// What an authenticator app imports. It holds the seed.
std::string otpauth_uri(const TotpSeed& seed, std::string_view issuer, std::string_view account);

}  // namespace kiv::pairing
