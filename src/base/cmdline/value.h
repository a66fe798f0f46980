// The types that a command line's values are checked against before any handler runs.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "base/text/number.h"
#include "base/text/result.h"

namespace kiv::cmdline {

// Left as it is, this takes any UTF-8 text, the empty one included.
struct ValueType {
  bool any_bytes = false;
  Result<> (*check)(std::string_view value) = nullptr;  // Its error is shown as the reason.
};

// Decimal, after an optional sign: "010" is ten.
template <std::integral T, T min = std::numeric_limits<T>::min(),
          T max = std::numeric_limits<T>::max()>
Result<T> read_integer(std::string_view word) {
  Result<T> value;
  if constexpr (std::signed_integral<T>) {
    value = text::parse_signed<T>(word);
  } else {
    value = text::parse_unsigned<T>(word);
  }
  if (value && std::cmp_greater_equal(*value, min) && std::cmp_less_equal(*value, max))
    return value;
  return fail(ErrorKind::invalid_input, "expected a whole number from {} to {}", min, max);
}

template <auto read>
Result<> check_with(std::string_view value) {
  const auto outcome = read(value);
  if (!outcome) return fail(ErrorKind::invalid_input, "{}", outcome.error());
  return {};
}

// What `read`, a function from a string_view to some Result, accepts.
template <auto read>
inline constexpr ValueType as_read_by{.check = check_with<read>};

// `as_integer<std::uint16_t>`, or with a range `as_integer<int, 1, 10>`.
template <std::integral T, T min = std::numeric_limits<T>::min(),
          T max = std::numeric_limits<T>::max()>
inline constexpr ValueType as_integer = as_read_by<read_integer<T, min, max>>;

inline Result<> check_path(std::string_view value) {
  if (value.empty()) return fail(ErrorKind::invalid_input, "a value is required");
  return {};
}

// Any bytes, but not none.
inline constexpr ValueType as_path{.any_bytes = true, .check = check_path};

}  // namespace kiv::cmdline
