/*
 * Starts real programs and judges them by their output, their exit status and what remains of them
 * in the process table. Tests that count descendants or alter signal state run inside a forked
 * process, so that the others are not disturbed. The last two cover a Child's life after the
 * spawn: its status, its pid and its reaping.
 */
#include "base/os/spawn.h"

#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/testing/wait_until.h"

namespace kiv::os::testing {
namespace {

using namespace std::chrono_literals;

std::string output_of(const Program& program, Leads leads = Leads::nothing) {
  const Child child = must(spawn(program, {.out = Stdio::pipe, .leads = leads}));
  return must(read_to_end(child.out, SIZE_MAX, patience));
}

TEST(Spawn, AppliesDirectoryAndEnvironmentEditsAndSearchesTheChildsPath) {
  const TempDir dir;
  // PATH is relative and searched from the child's directory: `none` is missing and `first/tool`
  // may not be executed, so `second/tool` runs.
  dir.write("first/tool", "not executable");
  dir.write_script("second/tool", R"(echo "$PWD|$1|$KEPT|${GONE-unset}|$BACK")");
  const ScopedEnv kept("KEPT", "k");
  const ScopedEnv gone("GONE", "g");
  // GONE, named without a value, is removed; BACK is removed and then set, and the later edit
  // wins.
  const Program program{
      .name = "tool",
      .args = {"a b"},
      .cwd = dir.path(),
      .env = {{"PATH", "none:first:second"}, {"GONE"}, {"BACK"}, {"BACK", "b"}},
  };
  EXPECT_EQ(output_of(program), fmt::format("{}|a b|k|unset|b\n", dir.path()));
  EXPECT_EQ(output_of({.name = "env", .env = {{"A", "1"}}, .clear_env = true}), "A=1\n");
}

TEST(Spawn, SaysWhyAProgramCannotStartAndLeavesNoChild) {
  const TempDir dir;
  ASSERT_EQ(::mkdir((dir / "shut").c_str(), 0), 0);  // Another account's, as far as we may look.
  // The unsearchable folder counts as holding nothing, while `plain` is found but may not be
  // executed. A missing directory and a nul byte are both invalid input, the latter refused before
  // any process starts.
  const std::pair<Program, ErrorKind> cases[] = {
      {{"kiv-no-such-program"}, ErrorKind::not_found},
      {{.name = "kiv-no-such-program", .cwd = dir.path(), .env = {{"PATH", "shut"}}},
       ErrorKind::not_found},
      {{""}, ErrorKind::not_found},
      {{dir.write("plain", "")}, ErrorKind::permission_denied},
      {{.name = "true", .cwd = dir / "none"}, ErrorKind::invalid_input},
      {{"true", {std::string("a\0b", 3)}}, ErrorKind::invalid_input},
  };
  run_in_processes(1, [&](int) {
    for (const auto& [program, kind] : cases) EXPECT_THAT(spawn(program), FailsWith(kind));
    EXPECT_THAT(process_descendants(own_pid()), ::testing::IsEmpty());
  });
}

TEST(Spawn, TheChildInheritsNoDescriptorAndNoSignalState) {
  run_in_processes(1, [](int) {
    // F_DUPFD leaves close-on-exec off, so it takes the spawn's own sweep to close this one.
    const Fd leaky(::fcntl(STDERR_FILENO, F_DUPFD, 50));
    EXPECT_EQ(output_of({"sh", {"-c", "test -e /proc/self/fd/50 || echo closed"}}), "closed\n");

    ignore_sigpipe();
    std::signal(SIGHUP, SIG_IGN);
    sigset_t blocked;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // The shell signals itself, and the newline appears only if it lives through that; a TERM
    // still blocked would let it.
    const auto survives = [](std::string_view signal, Leads leads) {
      return output_of({"sh", {"-c", fmt::format("kill -{} $$; echo", signal)}}, leads) == "\n";
    };
    EXPECT_FALSE(survives("PIPE", Leads::nothing));
    EXPECT_FALSE(survives("TERM", Leads::nothing));
    EXPECT_TRUE(survives("HUP", Leads::nothing));
    EXPECT_FALSE(survives("HUP", Leads::session));
  });
}

TEST(Spawn, ATerminalChildIsControlledByItsTerminal) {
  int ends[2];
  must(checked(::openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr)));
  const Fd master(ends[0]);
  const Fd slave(ends[1]);
  const Child child = must(spawn(
      {"sleep", {"60"}}, {.in = slave, .out = slave, .err = slave, .leads = Leads::terminal}));
  EXPECT_EQ(::getsid(static_cast<pid_t>(child.pid())), child.pid());
  // Byte 3 is Ctrl-C: the terminal turns it into SIGINT for its foreground group, the child's.
  must(write_all(master, "\x03"));
  EXPECT_EQ(must(child.wait()).text(), "signal: 2 (SIGINT)");
}

TEST(Child, KeepsItsStatusAndItsPidUntilItIsDropped) {
  Pid pid = 0;
  {
    Child child = must(spawn({"sh", {"-c", "read line; exit 3"}}, {.in = Stdio::pipe}));
    pid = child.pid();
    EXPECT_EQ(must(child.wait_for(0s)), std::nullopt);
    child.in.reset();
    EXPECT_EQ(must(child.wait_for(patience)), ExitStatus{.code = 3});
    // The child has ended but is not dropped yet, so these kills must leave its recorded status at
    // 3.
    kill_pid(pid);
    EXPECT_TRUE(child.kill_group());
    EXPECT_EQ(must(child.wait()).text(), "exit status: 3");
  }
  EXPECT_EQ(process_exists(pid), Existence::no);
}

TEST(Child, OneThatIsDroppedRunsOnAndIsReapedWhenItEnds) {
  Pipe input = must(make_pipe());
  // The Child is a temporary, dropped at the end of this statement while `cat` still waits for
  // input.
  const Pid pid = must(spawn({"cat"}, {.in = input.reader})).pid();
  EXPECT_TRUE(is_process_alive(pid));
  input.writer.reset();
  EXPECT_TRUE(wait_until([&] { return process_exists(pid) == Existence::no; }));
}

}  // namespace
}  // namespace kiv::os::testing
