#include "service/shell/lifecycle.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/liveness.h"
#include "core/home/shell_process.h"
#include "core/home/shell_records.h"
#include "core/home/spool.h"
#include "core/home/testing/test_home.h"
#include "service/shell/frames.h"

namespace kiv::shell {
namespace {

using os::testing::must;
using ::testing::HasSubstr;

struct LifecycleTest : ::testing::Test {
  home::testing::TestHome home;
  ShellRef shell;
  Path dir;

  home::Perch perch() const { return shell.perch(home); }

  void SetUp() override {
    home.make_perch("bob");
    shell = {"bob"_perch, must(home::spawn_record(home, "bob"_perch, "term"))};
    dir = shell.perch(home).dir();
  }
  static ShellAdapter relay(std::string spawn) {
    ShellAdapter adapter;
    adapter.table.spawn = std::move(spawn);
    return adapter;
  }
};

TEST_F(LifecycleTest, AFillRotatesTheTokenAndRestampsWhatWaits) {
  const std::string first = must(rotate_link_token(home, shell)).token;
  const std::string frame = compose_text_frame("bob", "hi");
  must(spool_shell_frame(home, shell, stamp_frame(link_key(first), frame)));
  home.dir.write(dir.lexically_relative(home.dir.path()) / "waker.gaveup", "");

  const auto [argv, token] =
      must(fill_spawn_command(home, shell, "term", relay("prog {id} {adapter_name} {link_token}")));
  const std::string current = *read_link_token(perch());
  EXPECT_EQ(argv, (std::vector<std::string>{"prog", "term-0", "term", current}));
  EXPECT_EQ(token, current);
  EXPECT_EQ(read_retired_link_token(perch()), first);
  EXPECT_FALSE(os::exists(dir / "waker.gaveup"));
  EXPECT_EQ(
      must(home::peek_all(home::Perch::of_shell(home, shell.owner, shell.shell))).front().body,
      stamp_frame(link_key(current), frame));

  EXPECT_EQ(fill_spawn_command(home, shell, "term", relay("  ")).error().text,
            "empty spawn command");
  EXPECT_NE(*read_link_token(perch()), current);
}

TEST_F(LifecycleTest, AnHttpShellIsRefusedBeforeAnyToken) {
  ShellAdapter adapter = relay("prog");
  adapter.table.command_receipt = adapter::CommandReceipt::http;
  EXPECT_THAT(launch_shell(home, shell, "term", adapter).error().text,
              HasSubstr("command_receipt=http is not implemented yet"));
  EXPECT_EQ(read_link_token(perch()), std::nullopt);
}

TEST_F(LifecycleTest, ALaunchedShellIsClosedKilledAndUnlinked) {
  const os::Pid pid = must(launch_shell(home, shell, "term", relay("sleep 60")));
  EXPECT_EQ(home::read_shell_process(perch())->pid, pid);
  const std::string token = *read_link_token(perch());
  must(bind_shell_by_token(home, token) ? Result<>() : fail("not bound"));

  adapter::Shell table;
  table.pre_close = "bye";
  EXPECT_TRUE(must(close_shell(home, shell, table)));
  EXPECT_EQ(home::relay_liveness(pid, std::nullopt), home::RelayLiveness::dead);
  EXPECT_EQ(home::read_shell_info(perch())->status, home::shell_offline);
  EXPECT_EQ(find_shell_by_token(home, token), std::nullopt);
  EXPECT_EQ(read_retired_link_token(perch()), token);
  const auto rows = must(home::peek_all(home::Perch::of_shell(home, shell.owner, shell.shell)));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].body, HasSubstr(R"(<EVENT type="shell_close" from="bob">bye</EVENT>)"));

  table.ephemeral = true;
  EXPECT_FALSE(must(close_shell(home, shell, table)));
  EXPECT_FALSE(os::exists(dir));
}

}  // namespace
}  // namespace kiv::shell
