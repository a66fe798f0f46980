/*
 * Writes each kind of verdict to a test home and reads it back, comparing its JSON form and the
 * tail of its warning, then goes through the records that must be read as Unknown. The fixture
 * takes the path of the running test binary as the executable, which is what makes a verdict
 * written here count as current.
 */
#include "core/trust/inbound.h"

#include <gmock/gmock.h>

#include "base/json/json.h"
#include "base/os/process_identity.h"
#include "base/os/testing/forked.h"
#include "core/home/testing/test_home.h"

namespace kiv::trust::inbound {
namespace {

class InboundTest : public ::testing::Test {
 protected:
  home::testing::TestHome home;
  Path executable = os::exe_path(os::own_pid()).value();
};

TEST_F(InboundTest, EachVerdictIsReadBackWithItsWarning) {
  const struct {
    InboundVerdict verdict;
    std::string_view stored;
    std::string_view warning_ends;
  } cases[] = {
      {Ok{}, R"({"verdict":"ok"})", "(none)"},
      {Unknown{}, R"({"verdict":"unknown"})", "(none)"},
      {Missing{"F"}, R"({"verdict":"missing","fix":"F"})", "shape). Fix:\n  F\n"},
      {PathMismatch{"A", "B", "F"},
       R"({"verdict":"path_mismatch","rule_path":"A","running_path":"B","fix":"F"})",
       "\n  rule admits: A\n  daemon runs:  B\nFix:\n  F\n"},
      {Blocked{"ufw", "F"}, R"({"verdict":"blocked","firewall":"ufw","fix":"F"})",
       "blocked. Fix:\n  F\n"},
      {Unverified{"ufw", "C"}, R"({"verdict":"unverified","firewall":"ufw","check":"C"})",
       "Check:\n  C\n"},
  };
  // The cases share one home, so each write has to replace the verdict before it. A verdict
  // without a warning is compared as "(none)".
  for (const auto& c : cases) {
    write(home, executable, c.verdict);
    const InboundVerdict current = read_current(home);
    EXPECT_EQ(json::write(current), c.stored);
    EXPECT_THAT(current.warning().value_or("(none)"), ::testing::EndsWith(c.warning_ends));
  }
}

TEST_F(InboundTest, IsNotBelievedOfAnotherExecutableOrAnEndedProcess) {
  const auto is_unknown = [&] { return std::holds_alternative<Unknown>(read_current(home)); };
  // Nothing has been recorded yet, and a missing file reads as Unknown.
  EXPECT_TRUE(is_unknown());
  write(home, "/another/kiv", Ok{});
  EXPECT_TRUE(is_unknown());
  // The path is right this time, but the verdict belongs to the forked child, which is not this
  // process.
  os::testing::run_forked([&] { write(home, executable, Ok{}); });
  EXPECT_TRUE(is_unknown());
  home.dir.write(inbound_file(home), "damaged");
  EXPECT_TRUE(is_unknown());
}

}  // namespace
}  // namespace kiv::trust::inbound
