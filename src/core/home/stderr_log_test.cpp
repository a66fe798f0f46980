#include "core/home/stderr_log.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using namespace os::testing;
using namespace ::testing;

// What reached the old standard error.
std::string install_and_report(const Home& home) {
  return run_forked(
             [&] { os::report("installed={}", install_stderr_log(home, "brain", 3).has_value()); })
      .err;
}

TEST(StderrLog, IsAppendedToUntilItIsFull) {
  const testing::TestHome home;
  constexpr std::size_t full = 5'242'880;
  const std::string start =
      "=== kiv brain stderr — generation 3 — pid [0-9]+ ===\ninstalled=true\n";
  home.dir.write("logs/daemon.stderr.log.1", "oldest");
  home.dir.write("logs/daemon.stderr.log", std::string(full - 1, 'x'));
  EXPECT_EQ(install_and_report(home), "");
  EXPECT_THAT(home.dir.read("logs/daemon.stderr.log").substr(full - 1), MatchesRegex(start));

  home.dir.write("logs/daemon.stderr.log", std::string(full, 'x'));
  EXPECT_EQ(install_and_report(home), "");
  EXPECT_THAT(home.dir.read("logs/daemon.stderr.log"), MatchesRegex(start));
  EXPECT_EQ(home.dir.read("logs/daemon.stderr.log.1").size(), full);
}

TEST(StderrLog, AFailureLeavesStandardErrorWhereItWas) {
  const testing::TestHome home;
  home.dir.write("logs", "");
  EXPECT_THAT(install_and_report(home),
              MatchesRegex("STDERR_PERSIST_SKIP: could not create .*/logs: .*\ninstalled=false\n"));
  must(os::remove_file(home.logs_dir()));
  must(os::create_directories(stderr_log_path(home)));
  EXPECT_THAT(install_and_report(home),
              MatchesRegex("STDERR_PERSIST_SKIP: could not open .*\ninstalled=false\n"));
}

}  // namespace
}  // namespace kiv::home
