#include "link/terminal/dsr_splitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::terminal {
namespace {

TEST(DsrSplitter, CutsOutQueriesWhereverTheReadsEnd) {
  const struct {
    std::vector<std::string_view> reads;
    std::string_view expected;  // Each chunk in brackets, and '?' for a query.
  } cases[] = {
      {{"ab\033[6ncd"}, "(ab)?(cd)"},       {{"\033[6n\033[6n"}, "??"},
      {{"a\033[", "6nb"}, "(a)?(b)"},       {{"\033", "[", "6", "n"}, "?"},
      {{"\033[", "5n"}, "(\033[5n)"},       {{"\033\033[6n"}, "(\033)?"},
      {{"\033[6", "\033[6n"}, "(\033[6)?"}, {{"a\033[6"}, "(a)(\033[6)"},
  };
  for (const auto& [reads, expected] : cases) {
    std::string seen;
    DsrSplitter splitter([&](std::string_view chunk) { seen += "(" + std::string(chunk) + ")"; },
                         [&] { seen += '?'; });
    for (const std::string_view read : reads) splitter.feed(read);
    splitter.finish();
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace kiv::terminal
