/*
 * Parses whole numbers with one template over std::from_chars, working in 64 bits and then holding
 * the value to the caller's bounds.
 */
#include "base/text/number.h"

#include <charconv>

namespace kiv::text {
namespace {

template <class T>
Result<T> parse(std::string_view text, T min, T max, int radix) {
  using enum ErrorKind;
  if (text.empty()) return fail(invalid_input, "cannot parse integer from empty string");
  // from_chars accepts no "+", so it is dropped here. "+-1" keeps it and fails, instead of being
  // read as -1.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);

  T value = 0;
  const auto [end, error] = std::from_chars(text.begin(), text.end(), value, radix);
  if (error == std::errc::invalid_argument || end != text.end()) {
    return fail(invalid_input, "invalid digit found in string");
  }
  // from_chars refuses a "-" for an unsigned type, so "too small" can arise for signed numbers
  // alone.
  if (error == std::errc::result_out_of_range || value < min || value > max) {
    return fail(invalid_input, "number too {} to fit in target type",
                text.starts_with('-') ? "small" : "large");
  }
  return value;
}

}  // namespace

Result<std::uint64_t> parse_up_to(std::string_view text, std::uint64_t max, int radix) {
  return parse<std::uint64_t>(text, 0, max, radix);
}

Result<std::int64_t> parse_between(std::string_view text, std::int64_t min, std::int64_t max) {
  return parse(text, min, max, 10);
}

}  // namespace kiv::text
