#include "core/home/shell_records.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/protocol/testing/names.h"

namespace kiv::home {
namespace {

using namespace os::testing;
using ::testing::SizeIs;

class ShellRecords : public ::testing::Test {
 protected:
  std::string resolve(std::string_view reference) const {
    const auto shell = resolve_shell_ref(home, bob, reference);
    return shell ? shell->id.str() : "nothing";
  }

  testing::TestHome home;
  const PerchName bob = "bob"_perch;
};

TEST_F(ShellRecords, ANewInstanceTakesTheLowestFreeNumber) {
  EXPECT_EQ(must(spawn_record(home, bob, "a1:p2")), "a1-0");
  EXPECT_EQ(home.dir.read("fenery/bob/shells/a1-0/info.json"), R"({
  "type": "Shell",
  "owner": "bob",
  "adapter_name": "a1:p2",
  "status": "offline"
})");
  for (const auto* name : {"a1-002", "a1-x", "a1-", "a1-+1", "a1-4294967297", "b-1"}) {
    must(os::create_directories(home.shells_dir(bob) / name));
  }
  EXPECT_EQ(must(spawn_record(home, bob, "a1")), "a1-1");
  EXPECT_EQ(must(spawn_record(home, bob, "a1")), "a1-3");
  EXPECT_EQ(must(teardown_shell(home, bob, "a1-1")), "a1-1");
  EXPECT_EQ(must(spawn_record(home, bob, "a1")), "a1-1");
  EXPECT_THAT(spawn_record(home, bob, "../../escape"), FailsWith(ShellErrorKind::io));
}

TEST_F(ShellRecords, AReferenceIsAnIdBeforeItIsAnAliasAndNeverAPath) {
  must(spawn_record(home, bob, "sh", "sh-1"));
  must(spawn_record(home, bob, "sh", "a/b"));
  must(write_shell_info(Perch::listed(home.shells_dir(bob) / "other"), {.type = "shell"}));
  must(write_shell_info(home.perch("bob"), {}));

  EXPECT_EQ(resolve("sh-1"), "sh-1");
  EXPECT_EQ(resolve("a/b"), "sh-1");
  for (const auto* reference : {"other", "..", "./sh-0", "sh-0/", ""}) {
    EXPECT_EQ(resolve(reference), "nothing") << reference;
  }
  EXPECT_THAT(list_shells(home, bob), SizeIs(2));
}

TEST_F(ShellRecords, AnAliasNamesOneInstance) {
  EXPECT_EQ(teardown_shell(home, bob, "x").error().text, "no shell instance matches: x");
  EXPECT_FALSE(os::exists(home.perch("bob").dir()));

  must(spawn_record(home, bob, "sh", "main"));
  EXPECT_EQ(spawn_record(home, bob, "sh", "main").error().text, "alias already in use: main");
  EXPECT_THAT(rename_shell(home, bob, "main", "sh-0"), FailsWith(ShellErrorKind::alias_taken));
  EXPECT_THAT(rename_shell(home, bob, "x", "y"), FailsWith(ShellErrorKind::not_found));
  EXPECT_EQ(must(rename_shell(home, bob, "main", "main")), "sh-0");
  EXPECT_EQ(must(rename_shell(home, bob, "main", "side")), "sh-0");
  EXPECT_EQ(resolve("side"), "sh-0");
  EXPECT_EQ(resolve("main"), "nothing");
  EXPECT_THAT(list_shells(home, bob), SizeIs(1));
}

TEST_F(ShellRecords, ProcessesThatSpawnAtOnceGetDifferentIds) {
  run_in_processes(6, [&](int) {
    for (int n = 0; n < 10; ++n) must(spawn_record(home, bob, "sh"));
  });
  EXPECT_THAT(list_shells(home, bob), SizeIs(60));
}

}  // namespace
}  // namespace kiv::home
