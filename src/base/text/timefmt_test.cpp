/*
 * Compares both formatters with fixed texts, among them exact units, fractions and dates near the
 * end of February.
 */
#include "base/text/timefmt.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

using namespace std::chrono_literals;

TEST(TimeFormat, DurationsAreExact) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0ns"}, {1500ns, "1.5µs"}, {250ms, "250ms"}, {1s, "1s"}, {1050ms, "1.05s"}, {90s, "90s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(format_duration(duration), text);
}

TEST(TimeFormat, DatesFollowTheGregorianCalendar) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(951'868'799), "2000-02-29T23:59:59Z");
  // 2100 is not a leap year, as it divides by 100 but not by 400, so March follows February 28.
  EXPECT_EQ(rfc3339_utc(4'107'542'400), "2100-03-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(253'402'300'799), "9999-12-31T23:59:59Z");
}

}  // namespace
}  // namespace kiv::text
