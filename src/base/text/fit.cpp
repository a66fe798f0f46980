/*
 * Tidies, cuts and pads text for display, measuring in scalar values or, in the last function, in
 * terminal columns.
 */
#include "base/text/fit.h"

#include <algorithm>

#include "base/text/split.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::text {

std::string collapse_whitespace(std::string_view text) { return join(split_whitespace(text), " "); }

std::string ellipsize(std::string_view text, std::size_t limit) {
  std::string out(first_scalars(text, limit));
  if (out.size() < text.size()) out += "…";
  return out;
}

std::string pad_end(std::string_view text, std::size_t length) {
  // The min keeps the unsigned subtraction from wrapping: length 1 and two scalars give 1 - 1, so
  // no spaces.
  return std::string(text).append(length - std::min(length, count_scalars(text)), ' ');
}

std::string pad_end_columns(std::string_view text, std::size_t columns) {
  return std::string(text).append(columns - std::min(columns, width(text)), ' ');
}

}  // namespace kiv::text
