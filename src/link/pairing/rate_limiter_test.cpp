/*
 * Drives the limiter with made-up times, so that hours of pauses pass without waiting. A refused
 * begin serves as the probe for how long a pause has left, while an accepted one starts a ceremony
 * that the test must then end or abandon.
 */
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
    // The pauses run 1, 2, 4 and so on to 2048 at the twelfth failure; the next would be 4096 and
    // is held at 3600. Seventy rounds also go past the 64 doublings that a 64-bit number has room
    // for.
    const std::uint64_t pause = failure < 12 ? 1 << failure : 3600;
    EXPECT_EQ(limiter.begin("home", now).error().retry_after_secs, pause);
    now += pause;
    EXPECT_EQ(limiter.begin("home", now - 1).error().text(), "pairing rate-limited — retry in 1s");
  }
  // "home" is still paused at this second, but another subnet is not held up by it.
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
  // 1059 is one second short of the limit, and 500 lies before the start, which counts as no time
  // elapsed.
  for (const std::uint64_t now : {1000, 1059, 500}) {
    EXPECT_EQ(limiter.begin("home", now).error().text(),
              "a pairing ceremony is already active for this subnet");
  }
  // A pause of 1 also shows that the failure recorded before any admission was not counted; with
  // it this would be 2.
  EXPECT_EQ(limiter.begin("home", 1060).error().retry_after_secs, 1);
  EXPECT_TRUE(limiter.begin("home", 1061));
}

// Set back by a day, the clock holds joins no longer than the pause that was due, and status says
// the same.
TEST(PairingRateLimiter, HoldsJoinsNoLongerThanThePauseWhenTheClockGoesBack) {
  PairingRateLimiter limiter;
  std::uint64_t now = 100'000;
  // Ten seconds apart, each pause is over before the next begin. The third failure, at 100,020,
  // blocks until 100,024.
  for (int failure = 0; failure < 3; ++failure) {
    ASSERT_TRUE(limiter.begin("home", now + 10 * failure));
    limiter.record_failure("home", now + 10 * failure);
  }
  now -= 86'400;
  EXPECT_EQ(limiter.begin("home", now).error().retry_after_secs, 4);
  // The refusal just before rewrote the end of the pause, from 100,024 to 13,604, and paused reads
  // that record.
  EXPECT_EQ(limiter.paused().at(0).until_secs, now + 4);
  EXPECT_EQ(limiter.begin("home", now + 3).error().retry_after_secs, 1);
  EXPECT_TRUE(limiter.begin("home", now + 4));
}

// What `kiv subnet status` shows: how many failed, until when joins wait, and from where.
TEST(PairingRateLimiter, TellsWhichSubnetsArePausedAndByWhom) {
  PairingRateLimiter limiter;
  std::uint64_t now = 1000;
  for (int guess = 0; guess < 10; ++guess) {
    // Guesses 0, 1 and the even ones come from .1, whose last failure is guess 8, so it is listed
    // between .7 and .9.
    const std::string from = fmt::format("192.0.2.{}", guess % 2 == 0 ? 1 : guess);
    ASSERT_TRUE(limiter.begin("home", now, from));
    limiter.record_failure("home", now);
    now += 1 << guess;
  }
  ASSERT_TRUE(limiter.begin("home", now, "192.0.2.99"));  // Abandoned: counted by the next.
  // The refusal is dropped: begin is called for its side effect, counting the abandoned ceremony
  // as the eleventh failure.
  const auto paused = [&] {
    std::ignore = limiter.begin("home", now + 60);
    return limiter.paused();
  }();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].subnet, "home");
  EXPECT_EQ(paused[0].failures, 11u);
  EXPECT_EQ(paused[0].until_secs, now + 60 + 1024);
  EXPECT_EQ(paused[0].from, (std::vector<std::string>{"192.0.2.3", "192.0.2.5", "192.0.2.7",
                                                      "192.0.2.1", "192.0.2.9", "192.0.2.99"}));
  EXPECT_EQ(trust::describe_pause(paused[0], now + 60),
            "joins paused until 1970-01-01T00:51:47Z (in 1024s) after 11 failed attempts, from "
            "192.0.2.3, 192.0.2.5, 192.0.2.7, 192.0.2.1, 192.0.2.9, 192.0.2.99");

  limiter.record_success("home");  // Of nothing in flight: a success ends the count anyway.
  EXPECT_TRUE(limiter.paused().empty());
}

}  // namespace
}  // namespace kiv::pairing
