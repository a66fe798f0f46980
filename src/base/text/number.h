// Whole numbers from text: digits after at most one sign, with no white space and no overflow.
// An error says which: "invalid digit found in string", "number too large to fit in target type"…
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/text/result.h"

namespace kiv::text {

Result<std::uint64_t> parse_up_to(std::string_view text, std::uint64_t max, int radix = 10);
Result<std::int64_t> parse_between(std::string_view text, std::int64_t min, std::int64_t max);

// Takes a leading "+", never a "-".
template <std::unsigned_integral T = std::uint64_t>
Result<T> parse_unsigned(std::string_view text, int radix = 10) {
  return static_cast<T>(KIV_TRY(parse_up_to(text, std::numeric_limits<T>::max(), radix)));
}

template <std::signed_integral T = std::int64_t>
Result<T> parse_signed(std::string_view text) {
  using Limits = std::numeric_limits<T>;
  return static_cast<T>(KIV_TRY(parse_between(text, Limits::min(), Limits::max())));
}

}  // namespace kiv::text
