#include "service/broker/session_process.h"

#include <csignal>
#include <optional>
#include <string>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/run.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/testing/wait_until.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "core/adapter/identity_env.h"
#include "core/home/perch.h"

namespace kiv::broker {
namespace {

using os::testing::must;

// The first process of a session, which carries the mark given and is no child of ours, so that
// nothing of ours holds it once it is killed.
os::Pid session_carrying(const os::testing::TempDir& dir, const std::string& mark) {
  const Path pid_file = dir / "leader.pid";
  std::ignore = os::remove_file_if_present(pid_file);
  must(os::run({.name = "sh",
                .args = {"-c",
                         "setsid sh -c 'echo $$ >\"$0\"; exec sleep 600' \"$0\" </dev/null "
                         ">/dev/null 2>&1 &",
                         pid_file.native()},
                .env = {{std::string(adapter::session_mark_variable), mark}}},
               {.deadline = os::from_ms(10'000)}));
  std::optional<std::uint64_t> pid;
  EXPECT_TRUE(os::testing::wait_until([&] {
    const auto text = os::read_file_if_present(pid_file);
    if (!text || !*text) return false;
    if (const auto read = text::parse_unsigned<std::uint64_t>(text::trim(**text))) pid = *read;
    return pid.has_value();
  }));
  return static_cast<os::Pid>(pid.value_or(0));
}

// As a daemon that is gone left it: its pid names the process given, with a start time that
// process never had, as a pid that a new process was given would.
std::string record_of(os::Pid session, std::string_view mark_line) {
  return fmt::format("{}\n{}\n1\n{}\n1\n{}", *os::boot_id(), session, os::own_pid(), mark_line);
}

TEST(EndOrphanedSession, TakesAProcessWhosePidWasRecordedForTheSessionOnlyByItsMark) {
  const struct {
    std::string carried;
    std::string mark_line;  // The record's sixth line.
    bool ended;
  } cases[] = {
      {"a1b2", "a1b2\n", true},
      {"c3d4", "a1b2\n", false},  // Another session, given the pid once the recorded one was gone.
      {"a1b2", "", false},        // A record of an earlier release, which names no mark.
      {"", "\n", false},
  };
  for (const auto& [carried, mark_line, ended] : cases) {
    const os::testing::TempDir dir;
    const os::Pid leader = session_carrying(dir, carried);
    dir.write("perch/session.process", record_of(leader, mark_line));

    end_orphaned_session(home::Perch::listed(dir / "perch"), "bob");
    const bool gone =
        os::testing::wait_until([&] { return !os::is_process_alive(leader); }, os::from_ms(500));
    EXPECT_EQ(gone, ended) << "carried '" << carried << "', recorded '" << mark_line << "'";
    EXPECT_FALSE(os::exists(dir / "perch/session.process"));
    if (!gone) ::kill(leader, SIGKILL);
  }
}

}  // namespace
}  // namespace kiv::broker
