/*
 * Sends values and failures through nested calls with KIV_TRY, and an errno through with_context,
 * comparing what comes out at the far end.
 */
#include "base/text/result.h"

#include <memory>

#include <gtest/gtest.h>

namespace kiv {
namespace {

Result<> check(int number) {
  if (number < 0) return fail(ErrorKind::invalid_input, "{} is below {}", number, 0.5);
  return {};
}

Result<std::unique_ptr<int>> box(int number) {
  KIV_TRY(check(number));
  return std::make_unique<int>(number);
}

// For -1 the inner KIV_TRY returns from box_twice at once, so neither dereference runs and the
// outer box is not called.
Result<int> box_twice(int number) { return *KIV_TRY(box(*KIV_TRY(box(number)))); }

TEST(Result, TryGivesTheValueOrReturnsTheError) {
  EXPECT_EQ(box_twice(3).value(), 3);
  EXPECT_EQ(box_twice(-1).error(), (Error{ErrorKind::invalid_input, "-1 is below 0.5"}));
}

TEST(Result, SystemErrorsKeepTheirKindUnderContext) {
  const Error error = with_context("open", os_error(ENOENT));
  EXPECT_EQ(error.kind, ErrorKind::not_found);
  EXPECT_EQ(fmt::format("{}", error), "open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv
