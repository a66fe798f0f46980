#include "app/cli/output.h"

#include <gtest/gtest.h>

#include "base/os/testing/forked.h"
#include "base/os/testing/scoped_env.h"

namespace kiv::cli {
namespace {

TEST(Output, OffATerminalOnlyForceColorColorsAVerdict) {
  const os::testing::ScopedEnv no_color("NO_COLOR", "1");
  const std::string plain = "SENT:bob\n";
  const std::string blue = "\x1b[94mSENT:bob\x1b[0m\n";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, plain}, {"0", plain}, {"", blue}, {"00", blue}};
  for (const auto& [force, expected] : cases) {
    const os::testing::ScopedEnv force_color("FORCE_COLOR", force);
    EXPECT_EQ(os::testing::run_forked([] { ok_line("SENT:bob"); }).err, expected);
  }
}

}  // namespace
}  // namespace kiv::cli
