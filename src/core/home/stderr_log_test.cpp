/*
 * Runs the stderr log installer in separate processes and checks what it leaves in the log, in the
 * older generation beside it and on the old standard error. Two tests call it once per child, over
 * files prepared beforehand; the third has two processes write through it until the log has turned
 * over. The expected sizes repeat the installer's 5 MiB limit as a literal.
 */
#include "core/home/stderr_log.h"

#include <ranges>
#include <string_view>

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
  // Forked because a successful install redirects standard error for the rest of the process. The
  // report then lands in the log, so an empty result means success.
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
  constexpr std::size_t nearly = full - 1000;
  home.dir.write("logs/daemon.stderr.log", std::string(nearly, 'x'));
  EXPECT_EQ(install_and_report(home), "");
  EXPECT_THAT(home.dir.read("logs/daemon.stderr.log").substr(nearly), MatchesRegex(start));

  // Exactly at the limit already counts as full, so the log replaces "oldest" as the older
  // generation.
  home.dir.write("logs/daemon.stderr.log", std::string(full, 'x'));
  EXPECT_EQ(install_and_report(home), "");
  EXPECT_THAT(home.dir.read("logs/daemon.stderr.log"), MatchesRegex(start));
  EXPECT_EQ(home.dir.read("logs/daemon.stderr.log.1").size(), full);
}

// The daemon and its brain write one log as they run: whichever finds it full sets it aside, and
// the other follows it to the new one, so that the two generations stay within 10 MiB and a line.
TEST(StderrLog, IsTurnedOverWhileTwoProcessesWriteIt) {
  const testing::TestHome home;
  constexpr std::size_t full = 5'242'880;
  constexpr int lines = 60'000;  // Of 100 bytes: more than two generations in all.
  run_in_processes(2, [&](int writer) {
    const std::string role = writer == 0 ? "broker" : "brain";
    ASSERT_TRUE(install_stderr_log(home, role, 0));
    for (int line = 0; line < lines; ++line) {
      os::report("{}:{:06}:{}", role, line, std::string(85, 'x'));
    }
  });
  const std::string log = home.dir.read("logs/daemon.stderr.log");
  const std::string older = home.dir.read("logs/daemon.stderr.log.1");
  // Size is checked before a write, so both processes can pass just short of the limit and each
  // add a line: 100 + 99 bytes.
  EXPECT_LT(older.size(), full + 200);
  EXPECT_LT(log.size(), full + 200);
  EXPECT_THAT(log, StartsWith("=== kiv "));
  // Every line whole, whoever wrote it.
  for (const std::string& kept : {log, older}) {
    ASSERT_TRUE(kept.ends_with('\n'));
    for (const auto line :
         std::views::split(std::string_view(kept).substr(0, kept.size() - 1), '\n')) {
      const std::string_view text(line.begin(), line.end());
      // Sizes exclude the newline: 7 + 6 + 1 + 85 = 99 for broker. An unknown prefix gets 0, which
      // no text ending in x can match.
      const std::size_t size = text.starts_with("broker:")  ? 99
                               : text.starts_with("brain:") ? 98
                                                            : 0;
      const bool whole = text.starts_with("=== kiv ") ? text.ends_with(" ===")
                                                      : text.size() == size && text.ends_with('x');
      ASSERT_TRUE(whole) << text;
    }
  }
  // Early lines may be gone with a dropped generation.
  for (const std::string last : {"broker:059999:", "brain:059999:"}) {
    EXPECT_TRUE(log.contains(last) || older.contains(last)) << last;
  }
}

TEST(StderrLog, AFailureLeavesStandardErrorWhereItWas) {
  const testing::TestHome home;
  // A plain file where the directory belongs makes creating it fail.
  home.dir.write("logs", "");
  EXPECT_THAT(install_and_report(home),
              MatchesRegex("STDERR_PERSIST_SKIP: could not create .*/logs: .*\ninstalled=false\n"));
  must(os::remove_file(home.logs_dir()));
  // A directory at the log's own path cannot be opened for writing.
  must(os::create_directories(stderr_log_path(home)));
  EXPECT_THAT(install_and_report(home),
              MatchesRegex("STDERR_PERSIST_SKIP: could not open .*\ninstalled=false\n"));
}

}  // namespace
}  // namespace kiv::home
