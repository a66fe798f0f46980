#include "link/pairing/rate_limiter.h"

#include <gtest/gtest.h>

namespace kiv::pairing {
namespace {

TEST(PairingRateLimiter, DoublesThePauseUpToAnHourUntilASuccess) {
  PairingRateLimiter limiter;
  std::uint64_t now = 1000;
  for (int failure = 0; failure < 70; ++failure) {
    ASSERT_TRUE(limiter.begin("home", now));
    limiter.record_failure("home", now);
    const std::uint64_t pause = failure < 12 ? 1 << failure : 3600;
    EXPECT_EQ(limiter.begin("home", now).error().retry_after_secs, pause);
    now += pause;
    EXPECT_EQ(limiter.begin("home", now - 1).error().text(), "pairing rate-limited — retry in 1s");
  }
  EXPECT_TRUE(limiter.begin("lab", now - 1));

  ASSERT_TRUE(limiter.begin("home", now));
  limiter.record_success("home");
  ASSERT_TRUE(limiter.begin("home", now));
  limiter.record_failure("home", now);
  EXPECT_EQ(limiter.begin("home", now).error().retry_after_secs, 1);
}

TEST(PairingRateLimiter, CountsAnAbandonedCeremonyAsAFailure) {
  PairingRateLimiter limiter;
  limiter.record_failure("home", 1000);  // Of nothing that was admitted.
  ASSERT_TRUE(limiter.begin("home", 1000));
  for (const std::uint64_t now : {1000, 1059, 500}) {
    EXPECT_EQ(limiter.begin("home", now).error().text(),
              "a pairing ceremony is already active for this subnet");
  }
  EXPECT_EQ(limiter.begin("home", 1060).error().retry_after_secs, 1);
  EXPECT_TRUE(limiter.begin("home", 1061));
}

}  // namespace
}  // namespace kiv::pairing
