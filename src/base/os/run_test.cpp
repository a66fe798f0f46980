/*
 * Runs real programs, mostly small shell scripts, and checks both what run() returns and which
 * processes are left alive. Scripts hand back the ids of their background processes through output
 * or files, so that a test can look for them and end the survivors itself. Tests that need a
 * terminal, or need to have none, run in forked processes, because they change the session of the
 * caller.
 */
#include "base/os/run.h"

#include <pty.h>
#include <unistd.h>

#include <csignal>

#include "base/os/process_identity.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/testing/wait_until.h"
#include "base/os/thread.h"
#include "base/text/split.h"

namespace kiv::os::testing {
namespace {

using namespace std::chrono_literals;

Program shell(std::string script) { return {"sh", {"-c", std::move(script)}}; }

// Makes the calling process the leader of a session on a new terminal, and gives its master side.
// That stays open to the end of the process, since closing it would hang the process up.
FdRef take_a_terminal() {
  int master = -1;
  int slave = -1;
  must(checked(::openpty(&master, &slave, nullptr, nullptr, nullptr)));
  ::setsid();
  // Only a session leader without a controlling terminal can take one, hence setsid first.
  must(checked(::ioctl(slave, TIOCSCTTY, 0)));
  return master;
}

TEST(Run, FeedsInputWhileBothOutputsDrain) {
  // Far more than a pipe of the usual size holds, and tee copies it to both outputs: feeding it
  // all before draining would leave both sides blocked.
  const std::string input(1 << 20, '\xff');
  const auto output =
      must(run(shell("tee /dev/stderr; exit 3"), {.deadline = patience, .input = input}));
  EXPECT_EQ(output.status.code, 3);
  EXPECT_TRUE(output.out == input && output.err == input);

  EXPECT_TRUE(must(run({"true"}, {.deadline = patience, .input = input})).status.success());
  EXPECT_TRUE(must(run({"cat"}, {.deadline = patience, .input = ""})).status.success());
  EXPECT_EQ(must(run(shell("kill -9 $$"), {.deadline = patience})).status, ExitStatus{.signal = 9});
}

TEST(Run, EndsAtItsDeadlineWhateverTheProgramDoesWithItsOutputs) {
  // In turn: outputs held open in silence, outputs closed while the program lives on, and endless
  // output, where poll keeps finding something ready and the loop must check the deadline itself.
  for (const char* script : {"sleep 60", "exec >&- 2>&-; sleep 60", "while echo; do :; done"}) {
    EXPECT_THAT(run(shell(script), {.deadline = 50ms}), FailsWith(ErrorKind::timed_out)) << script;
  }
}

TEST(Run, ADescendantThatKeepsThePipesOpenDoesNotHoldItUp) {
  const Deadline deadline = patience;
  const auto output = must(run(shell("sleep 60 & echo $!"), {.deadline = deadline}));
  EXPECT_FALSE(deadline.passed());
  EXPECT_FALSE(output.complete);
  EXPECT_TRUE(must(run(shell("echo"), {.deadline = deadline})).complete);
  const Pid straggler = std::stoi(output.out);
  EXPECT_TRUE(is_process_alive(straggler));
  kill_pid(straggler);
}

TEST(Run, ARunThatIsCutShortTakesItsChildrenAndOrphansButNoDaemonWithIt) {
  run_in_processes(2, [](int on_terminal) {
    on_terminal != 0 ? void(take_a_terminal()) : void(::setsid());
    const TempDir dir;
    // The second sleep is orphaned when its subshell exits, and setsid takes the daemon out of the
    // group. Its id is on disk before yes passes the 1000 bytes.
    Program program = shell(R"(
        sleep 60 & echo $! >doomed
        (sleep 60 & echo $! >>doomed)
        setsid sh -c 'echo $$ >daemon; exec sleep 60' &
        until test -s daemon; do sleep 0.01; done
        yes)");
    program.cwd = dir.path();
    EXPECT_THAT(run(program, {.deadline = patience, .output_limit = 1000}),
                FailsWith(ErrorKind::invalid_data));

    const std::string doomed = dir.read("doomed");
    for (const std::string_view pid : text::lines(doomed)) {
      EXPECT_TRUE(wait_until([&] { return provably_gone(std::stoi(std::string(pid))); }));
    }
    const Pid daemon = std::stoi(dir.read("daemon"));
    EXPECT_TRUE(is_process_alive(daemon));
    kill_pid(daemon);
  });
}

TEST(Run, OnATerminalItCanPromptAndEndsOnCtrlC) {
  run_in_processes(1, [](int) {
    const FdRef keyboard = take_a_terminal();
    must(write_all(keyboard, "answer\n"));
    EXPECT_EQ(must(run({"head", {"-n1", "/dev/tty"}}, {.deadline = patience})).out, "answer\n");

    // Ctrl-C reaches this process too, which shares the group. A handler, not SIG_IGN: exec resets
    // handlers but would pass an ignored signal on to sleep.
    std::signal(SIGINT, [](int) {});
    const Program interrupted = shell("printf '!' >/dev/tty; exec sleep 60");
    const Thread typist = must(Thread::start("typist", [&] {
      // Skips the terminal's echo of the earlier typing, up to the mark that shows the script
      // running.
      for (char shown = 0; shown != '!';) must(read_exact(keyboard, {&shown, 1}, patience));
      must(write_all(keyboard, "\x03"));
    }));
    EXPECT_EQ(must(run(interrupted, {.deadline = patience})).status.signal, SIGINT);
  });
}

}  // namespace
}  // namespace kiv::os::testing
