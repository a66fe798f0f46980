#include "service/firewall/tool_run.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/testing/wait_until.h"
#include "service/firewall/testing/shown.h"

namespace kiv::firewall {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using os::testing::ScopedEnv;
using os::testing::TempDir;
using testing::shown;

class ToolRunTest : public ::testing::Test {
 protected:
  Path script(std::string_view commands) { return dir.write_script("tool", commands); }

  TempDir dir;
};

TEST_F(ToolRunTest, GivesStandardOutputOrOneTextForEachWayOfFailing) {
  const std::string tool = (dir / "tool").native();
  const struct {
    std::string commands;
    std::string expected;
  } cases[] = {
      {"printf 'out\\n'; echo noise >&2", "out\n"},
      {"exit 1", fmt::format("error: {}: exit exit status: 1: ", tool)},
      {"echo '  refused  ' >&2; exit 4",
       fmt::format("error: {}: exit exit status: 4: refused", tool)},
      {"kill -9 $$", fmt::format("error: {}: exit signal: 9 (SIGKILL): ", tool)},
      {"printf '\\377'", fmt::format("error: {}: non-UTF-8 output", tool)},
      {"printf '\\377' >&2", fmt::format("error: {}: non-UTF-8 output", tool)},
      {fmt::format("head -c {} /dev/zero | tr '\\0' a", output_cap), std::string(output_cap, 'a')},
      {fmt::format("head -c {} /dev/zero | tr '\\0' a", output_cap + 1),
       fmt::format("error: {}: firewall output exceeded 1048576 bytes", tool)},
  };
  for (const auto& [commands, expected] : cases) {
    EXPECT_EQ(shown(run("tool", script(commands), {}, 20s)), expected) << commands;
  }
  EXPECT_THAT(shown(run("tool", dir / "absent", {}, 20s)),
              ::testing::StartsWith(fmt::format("error: {}: ", (dir / "absent").native())));
}

TEST_F(ToolRunTest, ArgumentsReachTheToolAsTheyAreWithNoShell) {
  EXPECT_EQ(shown(run("tool", script("printf '[%s]' \"$@\""), {"a b", "$HOME", ""}, 20s)),
            "[a b][$HOME][]");
}

TEST_F(ToolRunTest, ATimedOutToolIsKilledWithWhatItStartedAndLoggedAsKilled) {
  const Path tool =
      script(fmt::format("sleep 60 & echo $! >{}/child; exec sleep 60", dir.path().native()));
  const auto forked = os::testing::run_forked([&] {
    EXPECT_EQ(shown(run("ufw", tool, {}, 300ms)),
              fmt::format("error: {}: firewall command timed out", tool.native()));
  });
  EXPECT_EQ(forked.status, 0) << forked.err;
  EXPECT_THAT(
      forked.err,
      ::testing::MatchesRegex(fmt::format(
          "bootstrap-firewall leg=ufw program={} wall_ms=[0-9]+ outcome=killed\n", tool.native())));
  const os::Pid child = std::stoi(dir.read("child"));
  EXPECT_TRUE(os::testing::wait_until([&] { return !os::is_process_alive(child); }));
}

TEST_F(ToolRunTest, OutputThatADescendantHoldsOpenPastTheEndDoesNotComplete) {
  const Path tool = script(fmt::format("sleep 60 & echo $! >{}/child", dir.path().native()));
  EXPECT_EQ(shown(run("nft", tool, {}, 300ms)),
            fmt::format("error: {}: firewall output did not complete", tool.native()));
  os::kill_pid(std::stoi(dir.read("child")));
}

TEST_F(ToolRunTest, EachRunLogsOneLineWithItsOutcome) {
  const auto forked = os::testing::run_forked([&] {
    std::ignore = run("nft", script("true"), {}, 20s);
    std::ignore = run("nft", script("false"), {}, 20s);
  });
  EXPECT_THAT(forked.err,
              ::testing::MatchesRegex("bootstrap-firewall leg=nft program=[^ ]+ wall_ms=[0-9]+ "
                                      "outcome=completed\nbootstrap-firewall leg=nft program=[^ ]+ "
                                      "wall_ms=[0-9]+ outcome=failed\n"));
}

TEST_F(ToolRunTest, ToolsAreFoundOnAbsolutePathEntriesThenInTheHostsDirectories) {
  const Path first = dir.write_script("first/nft", "true");
  dir.write_script("second/nft", "true");
  const Path fallback = dir.write_script("fallback/nft", "true");
  dir.write_script("fallback/ufw", "true");
  const HostPaths host{.tool_dirs = {dir / "none", dir / "fallback"}};
  {
    const ScopedEnv path("PATH", fmt::format(":relative:{}:{}", (dir / "first").native(),
                                             (dir / "second").native()));
    EXPECT_EQ(executable(host, "nft"), first);
    EXPECT_EQ(executable(host, "ufw"), dir / "fallback/ufw");
    EXPECT_EQ(executable(host, "first"), std::nullopt) << "a directory is no tool";
    EXPECT_EQ(executable(host, "firewall-cmd"), std::nullopt);
  }
  const ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(executable(host, "nft"), fallback);
}

TEST_F(ToolRunTest, AToolThatCannotBeFoundIsUnavailableAndNotLogged) {
  const ScopedEnv path("PATH", dir.path().native());
  const auto forked = os::testing::run_forked([&] {
    EXPECT_EQ(shown(command({.tool_dirs = {}}, "ufw", {"status"})), "error: ufw is unavailable");
  });
  EXPECT_EQ(forked.status, 0);
  EXPECT_EQ(forked.err, "");
}

TEST(MutationGate, AnyValueOfTheVariableRefusesEvenTheEmptyOne) {
  for (const char* value : {"", "0", "1"}) {
    const ScopedEnv gate("KIV_INSTALL_NO_FIREWALL", value);
    EXPECT_EQ(shown(mutation_permitted()),
              "error: KIV_INSTALL_NO_FIREWALL disables host firewall mutation")
        << value;
  }
  const ScopedEnv gone("KIV_INSTALL_NO_FIREWALL", std::nullopt);
  EXPECT_TRUE(mutation_permitted());
}

}  // namespace
}  // namespace kiv::firewall
