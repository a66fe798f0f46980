#include "link/terminal/pty_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <tuple>

#include <gmock/gmock.h>

#include "base/os/process_identity.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/testing/wait_until.h"
#include "base/os/user.h"
#include "link/terminal/testing/recorded_session.h"

namespace kiv::terminal {
namespace {

using namespace std::chrono_literals;
using namespace os::testing;
using testing::RecordedSession;

constexpr Size usual{24, 80};

// More than any terminal buffers.
std::string large_paste() { return std::string(1 << 20, 'x'); }

TEST(PtySession, RunsAProgramOnItsOwnTerminal) {
  const RecordedSession session(
      "stty -echo; trap 'stty size; exit 3' WINCH; stty size >/dev/tty; read line; echo got $line;"
      "while :; do sleep 0.01; done");
  session.await("24 80");
  must(session.pty().write_input(""));
  must(session.pty().write_input("typed\n"));
  session.await("got typed");
  must(session.pty().resize({30, 100}));

  EXPECT_EQ(must(session.pty().wait()), ExitStatus{.code = 3});
  EXPECT_EQ(session.whole_output(), "24 80\r\ngot typed\r\n30 100\r\n");
  EXPECT_EQ(session.drain().bytes_forwarded(), session.output().size());
  EXPECT_EQ(session.pty().drain_with_cursor({}, {}).error(),
            (SurfaceError{SurfaceFault::reader_taken, "the surface reader was already taken"}));
}

TEST(PtySession, ChoosesTheDirectoryAndTheShell) {
  const TempDir home;
  const Path file = home.write("work/file", "");
  const ScopedEnv our_home("HOME", home.path());
  const ScopedEnv our_shell("SHELL", "inherited");
  const auto run = [](const std::optional<std::string>& cwd,
                      const std::map<std::string, std::string>& env) {
    auto pty = PtySession::spawn_program_in_env("sh", {"-c", "printf %s $(pwd -P),$SHELL"}, usual,
                                                cwd, env);
    return RecordedSession(must(std::move(pty)), usual).whole_output();
  };
  const std::string at_home = home.path().string() + "," + os::find_user(::getuid())->shell;
  EXPECT_EQ(run({}, {}), at_home);
  EXPECT_EQ(run(file, {}), at_home);
  EXPECT_EQ(run(home / "work", {{"SHELL", "given"}}), (home / "work").string() + ",given");
}

TEST(PtySession, SaysWhyAProgramCannotStart) {
  const std::pair<std::string, std::string> cases[] = {
      {"no-such-program", "and was not found in PATH"},
      {"/no/such", "or is not executable (No such file or directory (os error 2))"},
      {"/etc/passwd", "or is not executable (Permission denied (os error 13))"},
  };
  for (const auto& [program, reason] : cases) {
    const SurfaceError error = PtySession::spawn_program_in_env(program, {}, usual).error();
    EXPECT_EQ(error.kind, SurfaceFault::spawn);
    EXPECT_EQ(error.text, "failed to spawn a child under the pty: Unable to spawn " + program +
                              " because it doesn't exist on the filesystem " + reason);
  }
}

TEST(PtySession, RefusesAnAbsurdSize) {
  EXPECT_EQ(PtySession::spawn({65535, 80}, {.name = "true"}).error().text,
            "failed to open a pty: a terminal of 65535x80 is too large (at most 2000 a side)");
  const RecordedSession session("exec sleep 60");
  EXPECT_TRUE(session.pty().resize({2000, 2000}));
  EXPECT_THAT(session.pty().resize({24, 2001}), FailsWith(SurfaceFault::io));
}

TEST(PtySession, KillsDuringAWaitAndKeepsThePidUntilItIsDestroyed) {
  os::Pid pid = 0;
  {
    const auto pty = must(PtySession::spawn(usual, {.name = "sleep", .args = {"60"}}));
    pid = pty.pid();
    auto waited = std::async(std::launch::async, [&] { return pty.wait(); });
    must(pty.kill());
    EXPECT_EQ(must(waited.get()), (ExitStatus{.code = 1, .signal = "Hangup"}));
    EXPECT_EQ(os::process_exists(pid), os::Existence::yes);
    EXPECT_TRUE(pty.kill());
  }
  EXPECT_EQ(os::process_exists(pid), os::Existence::no);
}

TEST(PtySession, GivesUpInputThatNobodyWillRead) {
  for (const char* ending : {"exec sleep 60 <&- >&- 2>&-", "exit"}) {
    const RecordedSession session(fmt::format("stty raw -echo; echo ready; {}", ending));
    session.await("ready");
    EXPECT_THAT(session.pty().write_input(large_paste()), FailsWith(SurfaceFault::io));
  }

  const RecordedSession leaves_an_orphan("stty raw -echo; trap '' HUP; sleep 60 & printf $!.");
  leaves_an_orphan.await(".");
  EXPECT_THAT(leaves_an_orphan.pty().write_input(large_paste()), FailsWith(SurfaceFault::io));
  EXPECT_FALSE(leaves_an_orphan.drain().wait_ended(0s));
  os::kill_pid(std::stoi(leaves_an_orphan.output()));
  EXPECT_TRUE(leaves_an_orphan.drain().wait_ended(patience));
}

TEST(PtySession, TakesInputWithoutWaitingWholeOrNotAtAll) {
  const RecordedSession session("stty raw -echo; echo ready; kill -STOP $$; exec cat");
  session.await("ready");
  std::string taken;
  for (const std::string keys(333, 'k'); session.pty().try_write_input(keys);) taken += keys;
  ASSERT_FALSE(taken.empty());

  EXPECT_TRUE(os::testing::wait_until([&] {
    ::kill(static_cast<pid_t>(session.pty().pid()), SIGCONT);
    return session.output() == "ready\n" + taken;
  }));
}

TEST(PtySession, CountsTheInputThatTheProgramHasNotReadYet) {
  const RecordedSession session(
      "stty raw -echo; echo ready; kill -STOP $$; read -r line; echo read $line; exec sleep 60");
  session.await("ready");
  EXPECT_EQ(must(session.pty().unread_input()), 0U);
  must(session.pty().write_input("typed\n"));
  EXPECT_EQ(must(session.pty().unread_input()), 6U);

  ::kill(static_cast<pid_t>(session.pty().pid()), SIGCONT);
  session.await("read typed");
  EXPECT_EQ(must(session.pty().unread_input()), 0U);
}

// Each setting is asked for as the program has it: a key that is no signal is not one of them, nor,
// of the keys that throw unread input away, one that throws nothing away.
TEST(PtySession, TellsTheKeysThatTheTerminalMakesSignalsOf) {
  const RecordedSession session(
      "echo cooked; read -r a; stty intr ^G susp undef; echo own; read -r a; stty noflsh; "
      "echo noflsh; read -r a; stty -noflsh -isig; echo none; exec sleep 60");
  const struct {
    std::string step, signalling, flushing;
  } steps[] = {{"cooked", "\x03\x1c\x1a", "\x03\x1c\x1a"},
               {"own", "\x07\x1c", "\x07\x1c"},
               {"noflsh", "\x07\x1c", ""},
               {"none", "", ""}};
  for (const auto& [step, signalling, flushing] : steps) {
    session.await(step);
    EXPECT_EQ(session.pty().signal_keys(), signalling) << step;
    EXPECT_EQ(session.pty().flushing_keys(), flushing) << step;
    must(session.pty().write_input("\n"));
  }
}

// Of those, a key whose signal the program ignores is one that it does not heed.
TEST(PtySession, TellsTheSignalKeysThatTheProgramHeeds) {
  const RecordedSession session(
      "echo all; read -r a; trap '' INT; echo no-interrupt; read -r a; trap '' QUIT TSTP; "
      "echo none; read -r a; trap - INT; stty -isig; echo no-signals; exec sleep 60");
  const struct {
    std::string step, heeded;
  } steps[] = {
      {"all", "\x03\x1c\x1a"}, {"no-interrupt", "\x1c\x1a"}, {"none", ""}, {"no-signals", ""}};
  for (const auto& [step, heeded] : steps) {
    session.await(step);
    EXPECT_EQ(session.pty().heeded_signal_keys(), heeded) << step;
    must(session.pty().write_input("\n"));
  }
}

// Under a shell that runs it as its child and catches the interrupt, to leave it to the program, as
// an adapter's script does, the program's own heed is what tells.
TEST(PtySession, TellsTheSignalKeysThatAProgramUnderAWrapperHeeds) {
  const RecordedSession session(
      "trap : INT; python3 -c 'import os, signal; signal.signal(signal.SIGINT, signal.SIG_IGN); "
      "print(\"ignores\", flush=True); os.read(0, 1)'; echo ended");
  session.await("ignores");
  ASSERT_TRUE(
      wait_until([&] { return session.pty().foreground_program() != session.pty().pid(); }));
  EXPECT_EQ(session.pty().heeded_signal_keys(), "\x1c\x1a");
}

// A program waits for input once it sleeps in its read, and not while it waits for what it runs in
// the terminal's foreground group, nor while it runs; a helper in a session of its own is no such
// child.
TEST(PtySession, TellsWhetherTheProgramSleepsInItsRead) {
  const RecordedSession session(
      "echo reads; read -r a; echo runs-a-child; sleep 1; echo has-a-helper; setsid sleep 10 & "
      "read -r a; echo busy; exec sh -c 'while :; do :; done'");
  const auto awaits = [&] { return session.pty().program_awaits_input(); };
  const auto never_awaits_for = [&](os::Duration spell) {
    for (const os::Deadline until = spell; !until.passed(); os::sleep_for(10ms)) {
      ASSERT_EQ(awaits(), false);
    }
  };
  session.await("reads");
  ASSERT_TRUE(wait_until([&] { return awaits() == true; }));
  must(session.pty().write_input("\n"));
  session.await("runs-a-child");
  never_awaits_for(500ms);
  session.await("has-a-helper");
  ASSERT_TRUE(wait_until([&] { return awaits() == true; }));
  must(session.pty().write_input("\n"));
  session.await("busy");
  never_awaits_for(200ms);
}

// A wrapper that runs the program and waits for it, as an adapter's script does, is looked through:
// the program sleeps in its read where it reads the terminal, and not where it reads anything else,
// as a report that it runs does.
TEST(PtySession, LooksThroughAWrapperToTheProgramThatItRuns) {
  const RecordedSession session(
      "sh -c 'echo reads; read -r a; echo reads-a-pipe; "
      "exec python3 -c \"import os; os.read(os.pipe()[0], 1)\"'; echo ended");
  session.await("reads");
  ASSERT_TRUE(wait_until([&] { return session.pty().program_awaits_input() == true; }));
  must(session.pty().write_input("\n"));
  session.await("reads-a-pipe");
  for (const os::Deadline until = 500ms; !until.passed(); os::sleep_for(10ms)) {
    ASSERT_EQ(session.pty().program_awaits_input(), false);
  }
}

// A line editor waits for its keys in a poll or a select of its terminal, as bash's and Python's
// do: a program under a wrapper that waits so is at its prompt, as is one unwrapped, and the
// program is the one whose reads count. One that waits so on anything else, as on the pipe of a
// report that it runs, is not.
TEST(PtySession, TakesAWrappedProgramThatPollsItsTerminalForOneAtItsPrompt) {
  const struct {
    std::string how, waits;
    bool on_terminal;
  } cases[] = {
      {"select", "select.select([0], [], [])", true},
      {"poll", "p = select.poll(); p.register(0, select.POLLIN); p.poll()", true},
      {"epoll", "e = select.epoll(); e.register(0, select.EPOLLIN); e.poll()", true},
      {"poll of /dev/tty",
       "p = select.poll(); p.register(os.open(\"/dev/tty\", os.O_RDONLY), select.POLLIN); p.poll()",
       true},
      {"select of a pipe", "r, w = os.pipe(); select.select([r], [], [])", false},
      {"poll of a pipe",
       "r, w = os.pipe(); p = select.poll(); p.register(r, select.POLLIN); p.poll()", false},
      {"epoll of a pipe",
       "r, w = os.pipe(); e = select.epoll(); e.register(r, select.EPOLLIN); e.poll()", false},
  };
  for (const auto& [how, waits, on_terminal] : cases) {
    // Not `exec`: the shell waits for the program as a wrapper does.
    const RecordedSession session("python3 -c 'import os, select\nprint(\"waits\", flush=True)\n" +
                                  waits + "'; echo ended");
    session.await("waits");
    ASSERT_TRUE(wait_until([&] {
      const auto program = session.pty().foreground_program();
      return program && program != session.pty().pid();
    })) << how;
    if (on_terminal) {
      EXPECT_TRUE(wait_until([&] { return session.pty().program_awaits_input() == true; })) << how;
      continue;
    }
    for (const os::Deadline until = 300ms; !until.passed(); os::sleep_for(10ms)) {
      ASSERT_EQ(session.pty().program_awaits_input(), false) << how;
    }
  }
}

// A program that runs a short child over and over, and waits for each in a poll of its pipes, is
// never taken for one asleep in its read as it reaps the child and goes on to sleep.
TEST(PtySession, DoesNotTakeAPollOfAChildsPipesForARead) {
  const RecordedSession session(
      "exec python3 -c 'import subprocess, time\n"
      "print(\"runs\", flush=True)\n"
      "while True:\n"
      "    subprocess.run([\"true\"], capture_output=True)\n"
      "    time.sleep(0.0005)'");
  session.await("runs");
  for (const os::Deadline until = 3s; !until.passed();) {
    ASSERT_EQ(session.pty().program_awaits_input(), false);
  }
}

// A program that reads its terminal from a thread of its own, while its first thread waits for
// that one, sleeps in its read all the same.
TEST(PtySession, TellsThatAProgramSleepsInTheReadOfAThreadOfItsOwn) {
  const RecordedSession session(
      "exec python3 -c 'import sys, threading; t = threading.Thread(target=sys.stdin.readline); "
      "t.start(); print(\"reads\", flush=True); t.join()'");
  session.await("reads");
  ASSERT_TRUE(wait_until([&] { return session.pty().program_awaits_input() == true; }));
}

// In canonical mode a line begun waits where no count of unread input shows it, until its end;
// raw, each key counts as it comes.
TEST(PtySession, TellsWhetherTheTerminalHoldsALineBegunOutOfItsCount) {
  const RecordedSession session(
      "stty -echo; echo cooked; read -r a; echo \"read $a\"; stty raw; echo raw; exec sleep 60");
  session.await("cooked");
  EXPECT_TRUE(session.pty().gives_whole_lines());
  must(session.pty().write_input("begun"));
  EXPECT_EQ(must(session.pty().unread_input()), 0U);
  must(session.pty().write_input("\n"));
  session.await("read begun");
  session.await("raw");
  EXPECT_FALSE(session.pty().gives_whole_lines());
  must(session.pty().write_input("begun"));
  EXPECT_EQ(must(session.pty().unread_input()), 5U);
}

// A line of canonical_line_bytes, its enter among them, comes whole; of one longer, the terminal
// drops what goes past and still ends the line at the enter.
TEST(PtySession, GivesWholeLinesOfNoMoreThanItsCanonicalLineBytes) {
  const RecordedSession session(
      "stty -echo; echo cooked; while read -r a; do echo \"got ${#a} ${a#\"${a%?}\"}\"; done");
  session.await("cooked");
  const std::size_t text = PtySession::canonical_line_bytes - 1;
  must(session.pty().write_input(std::string(text - 1, 'x') + "y\n"));
  session.await(fmt::format("got {} y", text));
  must(session.pty().write_input(std::string(text, 'x') + "y\n"));
  session.await(fmt::format("got {} x", text));
}

// The queue is found empty after a flush as after a read; only the count of flushes tells them
// apart. The news of a flush reaches the output's reader too, which shows none of it.
TEST(PtySession, CountsTheTimesThatTheProgramThrowsItsUnreadInputAway) {
  const RecordedSession session(
      "stty -echo; echo ready; kill -STOP $$; exec python3 -c 'import os, tty; tty.setraw(0); "
      "os.write(1, b\"raw\\n\"); os.write(1, b\"read \" + os.read(0, 100))'");
  session.await("ready");
  const std::uint64_t before = session.pty().input_flushes();
  must(session.pty().write_input("thrown away\n"));
  ASSERT_TRUE(wait_until([&] { return must(session.pty().unread_input()) > 0; }));
  EXPECT_EQ(session.pty().input_flushes(), before);

  ::kill(static_cast<pid_t>(session.pty().pid()), SIGCONT);
  session.await("raw");
  EXPECT_EQ(must(session.pty().unread_input()), 0U);
  EXPECT_EQ(session.pty().input_flushes(), before + 1);
  must(session.pty().write_input("kept\r"));
  EXPECT_EQ(session.whole_output(), "ready\r\nraw\nread kept\r");
  EXPECT_EQ(session.pty().input_flushes(), before + 1);
}

// The terminal tells of flushes and of changes to its flow control between the output's bytes,
// and a look at the count of flushes, made on another thread meanwhile, takes none of them.
TEST(PtySession, KeepsEveryByteOfOutputBesideTheTerminalsNews) {
  const RecordedSession session(R"(exec python3 -c '
import os, termios, tty
tty.setraw(0)
os.write(1, b"ready\n")
os.read(0, 1)
for n in range(20000):
    os.write(1, b"%d\n" % n)
    if n % 1000 == 0:
        termios.tcflush(0, termios.TCIFLUSH)
    if n % 1500 == 0:
        modes = termios.tcgetattr(0)
        modes[0] ^= termios.IXON
        termios.tcsetattr(0, termios.TCSANOW, modes)
')");
  session.await("ready");
  const std::uint64_t before = session.pty().input_flushes();
  std::atomic<bool> over = false;
  auto looking = std::async(std::launch::async, [&] {
    while (!over) std::ignore = session.pty().input_flushes();
  });
  must(session.pty().write_input("g"));
  std::string expected = "ready\n";
  for (int n = 0; n < 20000; ++n) expected += fmt::format("{}\n", n);
  const std::string output = session.whole_output();
  over = true;
  looking.get();
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected);  // Without printing thousands of lines.
  EXPECT_GT(session.pty().input_flushes(), before);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::ranges::distance(std::filesystem::directory_iterator("/proc/self/fd")));
}

// The daemon leads a session of its own and has no terminal: a look must not give it one, nor
// leave a descriptor behind.
TEST(PtySession, LooksAtTheUnreadInputWithoutTakingTheTerminalOrKeepingIt) {
  const ForkedRun run = run_forked([] {
    ASSERT_NE(::setsid(), -1);
    const auto pty = must(PtySession::spawn(usual, {.name = "sleep", .args = {"60"}}));
    const std::size_t before = open_descriptors();
    for (int look = 0; look < 100; ++look) EXPECT_EQ(must(pty.unread_input()), 0U);
    // Once the program has ended, its terminal belongs to no session, and a look could take it.
    must(pty.kill());
    must(pty.wait());
    std::ignore = pty.unread_input();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(::open("/dev/tty", O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENXIO);
  });
  EXPECT_EQ(run.status, 0) << run.err << run.out;
}

// Looks made while a hold lives share one descriptor, which goes with the hold: one that the
// terminal's hang-up has spoiled is let go of at the next look.
TEST(PtySession, KeepsOneDescriptorOfTheProgramsSideWhileAHoldLives) {
  const ForkedRun run = run_forked([] {
    ASSERT_NE(::setsid(), -1);
    const auto pty = must(PtySession::spawn(usual, {.name = "sleep", .args = {"60"}}));
    const std::size_t before = open_descriptors();
    {
      const auto hold = pty.hold_peer();
      for (int look = 0; look < 100; ++look) EXPECT_EQ(must(pty.unread_input()), 0U);
      EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
    {
      const auto hold = pty.hold_peer();
      EXPECT_EQ(must(pty.unread_input()), 0U);
      must(pty.kill());
      must(pty.wait());
      std::ignore = pty.unread_input();
      EXPECT_LE(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(::open("/dev/tty", O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENXIO);
  });
  EXPECT_EQ(run.status, 0) << run.err << run.out;
}

TEST(Drain, AnswersFromTheScreenAsItWasAtTheQuery) {
  const RecordedSession session(
      R"(stty raw -echo; printf '\033[5;8Hab\033[6ncd'; head -c 7 | tr '\033' E; printf '\033[6')");
  EXPECT_EQ(session.whole_output(), "\033[5;8HabcdE[5;10R\033[6");
}

TEST(Drain, OutlivesItsHandleAndAnswersWithoutACursorSource) {
  const char* commands = R"sh(stty raw -echo; printf '\033[6n'; [ "$(head -c 6)" = "$0" ])sh";
  const auto pty =
      must(PtySession::spawn_program_in_env("sh", {"-c", commands, "\033[1;1R"}, usual));
  must(pty.drain_with_cursor([](std::string_view) {}, {}));
  EXPECT_EQ(must(pty.wait()).code, 0);
}

TEST(Drain, StopsWhenAsked) {
  const RecordedSession session("exec yes");
  session.drain().stop();
  EXPECT_TRUE(session.drain().wait_ended(patience));
}

// One thread reads every terminal: one that floods it takes its turn with the others.
TEST(Drain, AFloodingTerminalHoldsNoOtherBack) {
  const RecordedSession flood("exec yes");
  const RecordedSession quiet("read line; echo got $line; exec cat");
  flood.await("y");
  must(quiet.pty().write_input("typed\n"));
  quiet.await("got typed");
  must(quiet.pty().write_input("more\n"));
  quiet.await("more");
}

// The program asks in the middle of a paste, and then echoes the rest of it.
TEST(Drain, KeepsDrainingWhileAReplyWaitsBehindAPaste) {
  const std::string paste = large_paste();
  const RecordedSession session(fmt::format(
      R"(stty raw -echo; printf ready; dd bs=1 count=1 2>/dev/null; printf '\033[6n'; head -c {})",
      paste.size() - 1 + 6));
  session.await("ready");
  must(session.pty().write_input(paste));
  EXPECT_TRUE(session.whole_output() == "ready" + paste + "\033[1;7R");
}

// The replies fill the terminal and then the queue.
TEST(Drain, NeverWaitsForAProgramThatReadsNoRepliesAndNeverTearsOne) {
  const TempDir dir;
  const RecordedSession session(fmt::format(
      R"sh(stty raw -echo; yes "$(printf '\033[6n')" | head -n 100000 | tr -d '\n'; printf asked;)sh"
      "head -n 1 >{}",
      (dir / "input").string()));
  session.await("asked");
  must(session.pty().write_input("typed\n"));
  must(session.pty().wait());

  const std::string input = dir.read("input");
  std::string_view rest = input;
  while (rest.starts_with("\033[1;1R")) rest.remove_prefix(6);
  EXPECT_EQ(rest, "typed\n");
  EXPECT_LT(input.size(), 200'000);
}

}  // namespace
}  // namespace kiv::terminal
