#include "service/shell/waker.h"

#include <gmock/gmock.h>

#include "base/os/child.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/spawn.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/testing/test_home.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using os::testing::must;

TEST(Waker, ReadsItsRecordLeniently) {
  const os::testing::TempDir dir;
  const std::pair<std::string, std::optional<WakerLaunch>> cases[] = {
      {"42", WakerLaunch{42, std::nullopt}},
      {"+42\r\n7", WakerLaunch{42, 7}},
      {" 42 \nsoon", WakerLaunch{42, std::nullopt}},
      {"\n7", std::nullopt},
      {"pid", std::nullopt},
  };
  for (const auto& [text, launch] : cases) {
    dir.write("waker.pid", text);
    EXPECT_EQ(read_waker_launch(home::Perch::listed(dir.path())), launch) << text;
  }
}

TEST(Waker, KillsOnlyAProvenWakerAndKeepsWhatItCannotProve) {
  const os::testing::TempDir dir;
  const Path record = dir.path() / "waker.pid";

  dir.write("waker.pid", "not a pid");
  kill_waker_at(home::Perch::listed(dir.path()));
  EXPECT_TRUE(os::exists(record));

  dir.write("waker.pid", "0");
  kill_waker_at(home::Perch::listed(dir.path()));
  EXPECT_FALSE(os::exists(record));

  dir.write("waker.pid", fmt::format("{}", home::testing::dead_pid()));
  kill_waker_at(home::Perch::listed(dir.path()));
  EXPECT_FALSE(os::exists(record));

  const os::Child sleeper = must(os::spawn({.name = "sleep", .args = {"60"}}));
  dir.write("waker.pid", fmt::format("{}\n{}", sleeper.pid(), 1));  // Another start time.
  kill_waker_at(home::Perch::listed(dir.path()));
  EXPECT_FALSE(os::exists(record));
  EXPECT_EQ(must(sleeper.wait_for(0s)), std::nullopt);

  record_waker_launch(home::Perch::listed(dir.path()), sleeper.pid());
  EXPECT_EQ(read_waker_launch(home::Perch::listed(dir.path()))->started_at,
            os::process_started_at(sleeper.pid()));
  kill_waker_at(home::Perch::listed(dir.path()));
  EXPECT_FALSE(os::exists(record));
  EXPECT_EQ(must(sleeper.wait()).signal, SIGKILL);
}

}  // namespace
}  // namespace kiv::shell
