/*
 * Case mapping goes byte by byte, so lengths stay the same and UTF-8 sequences pass through
 * intact.
 */
#include "base/text/ascii.h"

#include <algorithm>

namespace kiv::text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Texts of different lengths are unequal before any byte is compared.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace kiv::text
