/*
 * Checks cutting and padding with letters of several bytes, some two columns wide.
 */
#include "base/text/fit.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

TEST(Fit, CountsScalarValues) {
  EXPECT_EQ(ellipsize("日本", 2), "日本");
  EXPECT_EQ(ellipsize("日本語", 2), "日本…");
  EXPECT_EQ(pad_end("日本", 3), "日本 ");
  EXPECT_EQ(pad_end("日本", 1), "日本");
}

TEST(Fit, PadsToTerminalColumns) {
  // Two wide letters take 4 columns, already more than 3, so nothing is added.
  EXPECT_EQ(pad_end_columns("日本", 5), "日本 ");
  EXPECT_EQ(pad_end_columns("日本", 3), "日本");
  EXPECT_EQ(pad_end_columns("cé", 3), "cé ");
}

}  // namespace
}  // namespace kiv::text
