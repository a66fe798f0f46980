/*
 * Turns both versions into lists of numbers and lets the ordering of vectors decide between them.
 */
#include "core/adapter/version_floor.h"

#include <cstdint>
#include <vector>

#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::adapter {
namespace {

// Without final zeros, so that 0.70 equals 0.70.0.
std::vector<std::uint64_t> numbers_of(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : text::split(version, ".")) {
    numbers.push_back(text::parse_unsigned(text::trim(part)).value_or(0));
  }
  while (!numbers.empty() && numbers.back() == 0) numbers.pop_back();
  return numbers;
}

}  // namespace

bool version_meets_floor(std::string_view version, std::string_view floor) {
  // Vectors compare number by number and a list that ends first is the smaller, so 0.9 {0, 9} is
  // below 0.70 {0, 70}, and 0.70.1 is above it.
  return numbers_of(version) >= numbers_of(floor);
}

}  // namespace kiv::adapter
