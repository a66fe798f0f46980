// Checking Results in tests.
#pragma once

#include <stdexcept>
#include <utility>

#include <gmock/gmock.h>

#include "base/text/result.h"

namespace kiv::os::testing {

// The value of a Result that must have one; otherwise the test fails there with the error's text.
template <class T, class E>
T must(Result<T, E> result) {
  if (result) return *std::move(result);
  if constexpr (fmt::is_formattable<E>::value) {
    throw std::runtime_error(fmt::to_string(result.error()));
  } else {
    throw std::runtime_error(::testing::PrintToString(result.error()));
  }
}

// EXPECT_THAT(read_file(absent), FailsWith(ErrorKind::not_found));
MATCHER_P(FailsWith, kind, "") {
  if (!arg) *result_listener << "whose error is: " << arg.error().text;
  return !arg && arg.error().kind == kind;
}

}  // namespace kiv::os::testing
