/*
 * Checks codes against published vectors, the edges of the accepted window and the exact text of
 * the URI, all with one fixed seed.
 */
#include "link/pairing/totp.h"

#include <gtest/gtest.h>

namespace kiv::pairing {
namespace {

const TotpSeed seed = *to_byte_array<20>("12345678901234567890");

TEST(Totp, GivesTheCodesOfRfc6238) {
  // 59 falls in step 1. 1111111109 and 1111111111 lie on either side of a step's start at
  // 1111111110, so their codes differ, and 20000000000 needs more than 32 bits.
  const std::pair<std::uint64_t, std::string_view> vectors[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& [time, code] : vectors) EXPECT_EQ(code_at(seed, time), code) << time;
}

TEST(Totp, AcceptsACodeOneStepEitherSide) {
  // It is a multiple of 30, so the offsets below are exact: 30 seconds earlier the code is the
  // next step's, and 59 seconds later it is still the last one's.
  constexpr std::uint64_t start = 1234567890;  // Of the step whose code is 005924.
  const struct {
    std::string_view typed;
    std::uint64_t now;
    bool matches;
  } cases[] = {
      {"005924", start - 31, false}, {"005924", start - 30, true},     {"005924", start + 59, true},
      {"005924", start + 60, false}, {"\u00a0 005924\n", start, true}, {"5924", start, false},
      {"0059240", start, false},     {"005 924", start, false},        {"", start, false},
      {"287082", 0, true},
  };
  for (const auto& [typed, now, matches] : cases) {
    EXPECT_EQ(code_matches_window(seed, typed, now), matches) << typed << " at " << now;
  }
  // At time 0 the step before must stay at 0. If it wrapped around to the highest step, this code
  // would match.
  EXPECT_FALSE(code_matches_window(seed, code_at_step(seed, UINT64_MAX), 0));
}

TEST(Totp, WritesTheAuthenticatorUri) {
  EXPECT_EQ(
      otpauth_uri(seed, "k v", "café:lab (admin)"),
      "otpauth://totp/k%20v:caf%C3%A9%3Alab%20%28admin%29"
      "?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=k%20v&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace kiv::pairing
