#include "core/home/shell_process.h"

#include <gmock/gmock.h>

#include "base/json/json.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::home {
namespace {

using namespace os::testing;

const ShellInfo online{.status = "online"};

TEST(ShellProcess, IsRecordedAndCleared) {
  const TempDir dir;
  must(record_shell_launch(Perch::listed(dir.path()), os::own_pid(), 1700));
  EXPECT_EQ(read_shell_process(Perch::listed(dir.path())),
            (ShellProcess{os::own_pid(), os::process_started_at(os::own_pid())}));
  EXPECT_EQ(dir.read("shell.pid"), std::to_string(os::own_pid()));

  must(clear_shell_pid(Perch::listed(dir.path())));
  EXPECT_EQ(dir.read("shell.launch.json"), "{\n  \"pid\": 0,\n  \"launched_ms\": 1700\n}");
  EXPECT_FALSE(os::exists(dir / "shell.pid"));
  EXPECT_THAT(record_shell_launch(Perch::listed(dir / "torn-down"), 1, 0),
              FailsWith(ErrorKind::not_found));
}

TEST(ShellProcess, OnlyProofOfDeathOverrulesTheRecord) {
  const os::Pid self = os::own_pid();
  const std::uint64_t start = os::process_started_at(self).value();
  constexpr os::Pid unused = 99'999'999;
  const struct {
    ShellLaunch launch;
    std::string pid_file;
    bool dead;
  } cases[] = {
      {{self, start}, "99999999", false},
      {{self}, "", false},
      {{self, start + 1}, "", true},
      {{unused}, "", true},
      {{0}, "99999999", false},
      {{}, " 99999999\n", true},
      {{}, "99999999x", false},
      {{.pid_started_at = start + 1}, std::to_string(self), true},
  };
  for (const auto& [launch, pid_file, dead] : cases) {
    SCOPED_TRACE(json::write(launch) + pid_file);
    const TempDir dir;
    dir.write("shell.launch.json", json::write(launch));
    dir.write("shell.pid", pid_file);
    EXPECT_EQ(shell_pid_provably_dead(Perch::listed(dir.path())), dead);
    EXPECT_EQ(is_shell_online(Perch::listed(dir.path()), online), !dead);
    EXPECT_EQ(effective_status(Perch::listed(dir.path()), online), dead ? "offline" : "online");
    EXPECT_EQ(effective_status(Perch::listed(dir.path()), {.status = "waking"}), "waking");
  }
}

}  // namespace
}  // namespace kiv::home
