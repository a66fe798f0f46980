/*
 * Writes durations and UTC times with integer arithmetic alone, so nothing is rounded.
 * format_duration picks the unit and in_unit prints the number, while rfc3339_utc splits its count
 * into a day and a second of that day.
 */
#include "base/text/timefmt.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/trim.h"

namespace kiv::text {
namespace {

std::string in_unit(std::int64_t nanoseconds, std::int64_t unit, std::string_view name) {
  // Adding the unit gives the fraction its leading zeros, behind a 1.
  const std::string fraction = std::to_string(unit + nanoseconds % unit).substr(1);
  // 1050 ms counted in seconds gives "050000000" and then "05", hence "1.05s". A whole number
  // leaves no digits, and the point goes too.
  const std::string_view digits = trim_end(fraction, "0");
  return fmt::format("{}{}{}{}", nanoseconds / unit, digits.empty() ? "" : ".", digits, name);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::int64_t count = std::max<std::int64_t>(duration.count(), 0);
  if (count >= 1'000'000'000) return in_unit(count, 1'000'000'000, "s");
  if (count >= 1'000'000) return in_unit(count, 1'000'000, "ms");
  if (count >= 1'000) return in_unit(count, 1'000, "µs");
  return in_unit(count, 1, "ns");
}

std::string rfc3339_utc(std::uint64_t unix_seconds) {
  using namespace std::chrono;
  // The calendar repeats every 400 years; <chrono> alone stops at the year 32767.
  constexpr std::uint64_t days_per_era = 146'097;
  const std::uint64_t day = unix_seconds / 86'400;
  const std::uint64_t second = unix_seconds % 86'400;
  // The reduced day falls in the years 1970 to 2369; the eras taken out come back below as 400
  // years each.
  const year_month_day date{sys_days(days(day % days_per_era))};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                     day / days_per_era * 400 + static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     second / 3600, second / 60 % 60, second % 60);
}

}  // namespace kiv::text
