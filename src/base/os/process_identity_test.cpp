#include "base/os/process_identity.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/os/fd.h"
#include "base/os/socket.h"
#include "base/os/spawn.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/os/thread.h"
#include "base/text/number.h"
#include "base/text/trim.h"

namespace kiv::os::testing {
namespace {

using enum ProcessIdentity::State;

TEST(ProcessIdentity, FollowsAProcessFromLifeToZombie) {
  const Child child = must(spawn({"sh", {"-c", "read line", "", "x"}}, {.in = Stdio::pipe}));
  const Pid pid = child.pid();
  const auto started_at = process_started_at(pid);
  ASSERT_TRUE(started_at);
  EXPECT_EQ(process_identity(pid).given_start(started_at), present);
  EXPECT_EQ(process_identity(pid).given_start(std::nullopt), present);
  EXPECT_EQ(process_identity(pid).given_start(*started_at + 1), gone);
  EXPECT_TRUE(wait_until([&] { return process_cmdline(pid) == "sh -c read line x"; }));

  kill_pid(pid);
  must(child.wait());
  EXPECT_EQ(process_exists(pid), Existence::yes);
  EXPECT_FALSE(is_process_alive(pid));
  EXPECT_TRUE(provably_gone(pid));
  EXPECT_EQ(process_identity(pid).state, gone);
  EXPECT_EQ(process_cmdline(pid), std::nullopt);
}

TEST(ProcessIdentity, IsNotMisledByACommandName) {
  const Pid parent = own_pid();
  run_in_processes(1, [&](int) {
    ::prctl(PR_SET_NAME, "\xff) Z 1 ");
    EXPECT_EQ(process_identity(own_pid()).state, present);
    EXPECT_EQ(parent_pid_of(own_pid()), parent);
    EXPECT_EQ(process_ancestry().at(0), parent);
    EXPECT_EQ(exe_basename(own_pid()), "os_test");
  });
}

// Read again from the ancestors that it holds, the walk is the same; and an ancestor that has been
// reaped meanwhile is not taken for the process that has its id now.
TEST(KeptAncestry, WalksAsTheAncestryIsReadAfresh) {
  KeptAncestry kept;
  for (int round = 0; round < 2; ++round) EXPECT_EQ(kept.from(parent_pid()), process_ancestry());
  EXPECT_EQ(kept.from(1), std::vector<Pid>{1});

  std::optional<Child> middle =
      must(spawn({"sh", {"-c", "sleep 60 & echo $!; wait"}}, {.out = Stdio::pipe}));
  const Pid middle_pid = middle->pid();
  std::array<char, 64> line{};
  const std::size_t size = must(read_some(middle->out, line));
  const Pid sleeper =
      must(text::parse_unsigned<Pid>(text::trim(std::string_view(line.data(), size))));
  const std::vector<Pid> through_middle = kept.from(sleeper);
  ASSERT_GE(through_middle.size(), 2U);
  EXPECT_EQ(through_middle.at(1), middle_pid);
  kill_pid(middle_pid);
  must(middle->wait());
  middle.reset();
  // The sleeper has another parent now, whoever took it in.
  EXPECT_TRUE(wait_until([&] {
    const auto walked = kept.from(sleeper);
    return walked.size() >= 2 && walked.at(1) != middle_pid;
  }));
  kill_pid(sleeper);
}

// The walk takes the first process's parent as 0 without reading it.
TEST(ProcessIdentity, AncestryEndsWhereTheKernelEndsIt) {
  EXPECT_EQ(parent_pid_of(1).value_or(0), 0);
  std::vector<Pid> read_one_by_one;
  for (Pid pid = parent_pid(); pid != 0; pid = parent_pid_of(pid).value_or(0)) {
    read_one_by_one.push_back(pid);
  }
  EXPECT_EQ(process_ancestry(), read_one_by_one);
  EXPECT_EQ(ancestry_from(1), std::vector<Pid>{1});
}

// What the process reads itself counts, byte for byte and read by read, each time afresh through
// the one file kept open; what a child of its reads, once reaped, and what a thread of its reads do
// not. Once the process is reaped, its kept file gives no count, neither its last nor another's,
// asked again of the file or of the id.
// Another account reads no count of ours.
TEST(ProcessIdentity, CountsTheBytesThatAProcessReadsItself) {
  ReadCounter counter;
  Pid reaped = 0;
  {
    const Child child = must(spawn({"python3",
                                    {"-c",
                                     "import os, subprocess, threading\n"
                                     "def said(word): os.write(1, word)\n"
                                     "os.read(0, 1); said(b'a')\n"
                                     "os.read(0, 1)\n"
                                     "subprocess.run(['head', '-c', '1000000', '/dev/zero'], "
                                     "stdout=subprocess.DEVNULL)\n"
                                     "t = threading.Thread(target=lambda: os.read(os.open("
                                     "'/dev/zero', os.O_RDONLY), 1000000)); t.start(); t.join()\n"
                                     "said(b'b'); os.read(0, 3); said(b'c'); os.read(0, 1)\n"}},
                                   {.in = Stdio::pipe, .out = Stdio::pipe}));
    std::array<char, 1> said{};
    const auto count_once = [&](std::string_view typed) {
      must(write_all(child.in, typed));
      EXPECT_EQ(must(read_some(child.out, said)), 1U);
      return counter.of(child.pid()).value_or(ReadCounts{});
    };
    const ReadCounts started = count_once("s");
    const ReadCounts ran_others = count_once("g");
    EXPECT_LT(ran_others.bytes - started.bytes, 1000U);
    const ReadCounts took_three = count_once("abc");
    EXPECT_EQ(took_three.bytes - ran_others.bytes, 3U);
    EXPECT_EQ(took_three.calls - ran_others.calls, 1U);
    EXPECT_EQ(counter.again().value_or(ReadCounts{}).bytes, took_three.bytes);
    must(write_all(child.in, "e"));
    must(child.wait());
    reaped = child.pid();
  }
  EXPECT_FALSE(counter.again().has_value());
  EXPECT_FALSE(counter.of(reaped).has_value());

  const Child reader = must(spawn({"sh", {"-c", "read line"}}, {.in = Stdio::pipe}));
  ASSERT_TRUE(wait_until([&] { return counter.of(reader.pid()).has_value(); }));
  if (::getuid() == 0) {
    const ForkedRun other = run_forked([&] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
      std::_Exit(ReadCounter().of(reader.pid()) ? 1 : 0);
    });
    EXPECT_EQ(other.status, 0);
  }
  must(write_all(reader.in, "\n"));
  must(reader.wait());
}

// The children of the main thread and of another, as they come and go, each time through the files
// kept open; none once the process is reaped, neither its last nor another's.
TEST(ChildLister, FollowsTheChildrenOfEveryThread) {
  ChildLister lister;
  Pid reaped = 0;
  {
    const Child child = must(spawn(
        {"python3",
         {"-c",
          "import os, subprocess, threading\n"
          "def said(word): os.write(1, word.encode() + b'\\n')\n"
          "os.read(0, 1); a = subprocess.Popen(['sleep', '30']); said(str(a.pid))\n"
          "os.read(0, 1); got = []; done = threading.Event()\n"
          "def run():\n"
          "  got.append(subprocess.Popen(['sleep', '30'])); said(str(got[0].pid)); done.wait()\n"
          "t = threading.Thread(target=run); t.start()\n"
          "os.read(0, 1); a.kill(); a.wait(); said('0')\n"
          "os.read(0, 1); got[0].kill(); got[0].wait(); done.set(); t.join(); said('0')\n"
          "os.read(0, 1)\n"}},
        {.in = Stdio::pipe, .out = Stdio::pipe}));
    const auto step = [&] {
      must(write_all(child.in, "s"));
      std::string line;
      std::array<char, 1> byte{};
      while (must(read_some(child.out, byte)) == 1 && byte[0] != '\n') line += byte[0];
      return must(text::parse_unsigned<Pid>(line));
    };
    const auto children = [&] {
      std::vector<Pid> found = lister.of(child.pid()).value_or(std::vector<Pid>{0});
      std::ranges::sort(found);
      return found;
    };
    EXPECT_EQ(children(), std::vector<Pid>{});
    const Pid first = step();
    EXPECT_EQ(children(), std::vector<Pid>{first});
    const Pid threads = step();
    EXPECT_EQ(children(), (std::vector<Pid>{std::min(first, threads), std::max(first, threads)}));
    step();
    EXPECT_EQ(children(), std::vector<Pid>{threads});
    step();
    EXPECT_EQ(children(), std::vector<Pid>{});
    must(write_all(child.in, "e"));
    must(child.wait());
    reaped = child.pid();
  }
  EXPECT_FALSE(lister.of(reaped).has_value());
}

TEST(ProcessIdentity, ReadsVariablesLongerThanOneRead) {
  const std::string long_value(10'000, 'v');
  const Child child = must(spawn({.name = "/bin/sleep",
                                  .args = {"30"},
                                  .env = {{"FIRST", long_value}, {"PLAIN", "a=b"}, {"LAST", "end"}},
                                  .clear_env = true}));
  // The kernel shows a program's variables a moment after its parent has seen the exec.
  std::optional<std::map<std::string, std::string, std::less<>>> variables;
  ASSERT_TRUE(wait_until([&] {
    return (variables = process_environment(child.pid())) && variables->contains("LAST");
  }));
  EXPECT_EQ(variables->at("FIRST"), long_value);
  EXPECT_EQ(variables->at("LAST"), "end");
  // Those asked for alone, in the order asked, past a long one and one that holds `=`.
  constexpr std::array<std::string_view, 4> asked = {"LAST", "PLAIN", "ABSENT", "FIRST"};
  EXPECT_THAT(process_variables(child.pid(), asked),
              ::testing::Optional(::testing::ElementsAre("end", "a=b", std::nullopt, long_value)));
  kill_pid(child.pid());
}

TEST(ProcessIdentity, NumbersThatNameNoProcessAreGone) {
  for (const Pid pid : {Pid{0}, Pid{INT32_MAX}, Pid{UINT32_MAX}}) {
    EXPECT_FALSE(is_process_alive(pid)) << pid;
    EXPECT_EQ(process_identity(pid).state, gone) << pid;
    EXPECT_THAT(process_descendants(pid), ::testing::IsEmpty()) << pid;
  }
  must(Thread::start("thread", [] { EXPECT_TRUE(provably_gone(::gettid())); }));
}

TEST(ProcessIdentity, AnUnreadableTableProvesNothing) {
  EXPECT_LT(boot_instant_ms().value_or(UINT64_MAX), now_ms());
  run_in_processes(1, [](int) {
    rlimit usual{};
    ::getrlimit(RLIMIT_NOFILE, &usual);
    const rlimit no_descriptors{0, usual.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &no_descriptors);
    const auto seen = std::pair(process_identity(own_pid()).state, provably_gone(own_pid()));
    ::setrlimit(RLIMIT_NOFILE, &usual);
    EXPECT_EQ(seen, std::pair(unknown, false));
  });
}

TEST(ProcessIdentity, WalksAndKillsATree) {
  const Child root = must(spawn({"sh", {"-c", "(sleep 60 & wait) & sleep 60 & wait"}}));
  std::vector<Pid> tree;
  ASSERT_TRUE(wait_until([&] { return (tree = process_descendants(root.pid())).size() == 3; }));
  EXPECT_EQ(parent_pid_of(tree[0]), root.pid());
  EXPECT_EQ(parent_pid_of(tree[1]), root.pid());

  kill_pid_tree(root.pid());
  tree.push_back(root.pid());
  for (const Pid pid : tree) EXPECT_TRUE(wait_until([&] { return provably_gone(pid); }));
}

// Held by the kernel's handle of it, a process is read as through its file, until it is reaped;
// a handle that stands for another id than the one named holds nothing, and the peer of a socket is
// held by the handle that the socket gives.
TEST(HeldProcess, ByItsHandleIsReadAsThroughItsFile) {
  std::optional<Child> child = must(spawn({"sleep", {"60"}}));
  const auto held = HeldProcess::open_handle(child->pid());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->pid(), child->pid());
  EXPECT_EQ(held->origin().parent, own_pid());
  EXPECT_EQ(held->now()->parent, own_pid());
  EXPECT_FALSE(HeldProcess::of_handle(must(Socket::pair()).first.peer_process_handle().value(),
                                      child->pid()));
  kill_pid(child->pid());
  must(child->wait());
  EXPECT_TRUE(held->is_still_there());  // A zombie, until it is reaped.
  child.reset();
  EXPECT_FALSE(held->is_still_there());
  EXPECT_FALSE(HeldProcess::open_handle(0));

  const auto [ours, theirs] = must(Socket::pair());
  const auto peer = HeldProcess::of_handle(must(theirs.peer_process_handle()), own_pid());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->origin().parent, parent_pid());
  EXPECT_TRUE(peer->is_still_there());
}

// What is read again of a process held is its own: once it has been reaped and its id given to
// another, started later, the other is not taken for it. In a namespace of processes of its own,
// where the next id can be chosen, a child is held, reaped, and its id given to the next.
TEST(HeldProcess, IsNotTakenForTheNextProcessWithItsId) {
  std::optional<Child> child = must(spawn({"sleep", {"60"}}));
  const auto held = HeldProcess::open(child->pid());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->origin().started_at, process_started_at(child->pid()));
  EXPECT_EQ(held->origin().parent, own_pid());
  EXPECT_TRUE(held->is_still_there());
  kill_pid(child->pid());
  must(child->wait());
  EXPECT_TRUE(held->is_still_there());  // A zombie, until it is reaped.
  child.reset();
  EXPECT_FALSE(held->is_still_there());
  EXPECT_FALSE(HeldProcess::open(0));

  // Each step's failure, by the status that the namespace's first process ends with.
  const ForkedRun run = run_forked([] {
    ASSERT_EQ(::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS), 0) << std::strerror(errno);
    const pid_t first = ::fork();
    if (first == 0) {
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
      if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(11);
      const auto sleeper = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::pause();
          ::_exit(0);
        }
        return static_cast<Pid>(pid);
      };
      const Pid earlier = sleeper();
      const auto first_held = HeldProcess::open(earlier);
      if (!first_held || !first_held->is_still_there()) ::_exit(12);
      kill_pid(earlier);
      ::waitpid(static_cast<pid_t>(earlier), nullptr, 0);
      // Past the clock's tick, so that the next is seen to start later.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const std::string last = std::to_string(earlier - 1);
      const int next_pid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
      if (next_pid < 0 || ::write(next_pid, last.data(), last.size()) < 0) ::_exit(13);
      ::close(next_pid);
      const Pid later = sleeper();
      if (later != earlier) ::_exit(14);
      const bool other_start = process_started_at(later) != first_held->origin().started_at;
      const bool taken_for_it = first_held->is_still_there();
      kill_pid(later);
      ::waitpid(static_cast<pid_t>(later), nullptr, 0);
      ::_exit(!other_start ? 15 : taken_for_it ? 16 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  });
  EXPECT_EQ(run.status, 0) << run;
}

}  // namespace
}  // namespace kiv::os::testing
