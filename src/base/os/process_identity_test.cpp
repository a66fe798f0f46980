#include "base/os/process_identity.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/os/spawn.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/os/thread.h"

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
// not. Once the process is reaped, its kept file gives no count, neither its last nor another's.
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
    must(write_all(child.in, "e"));
    must(child.wait());
    reaped = child.pid();
  }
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

TEST(ProcessIdentity, ReadsVariablesLongerThanOneRead) {
  const std::string long_value(10'000, 'v');
  const Child child = must(spawn({.name = "/bin/sleep",
                                  .args = {"30"},
                                  .env = {{"FIRST", long_value}, {"LAST", "end"}},
                                  .clear_env = true}));
  // The kernel shows a program's variables a moment after its parent has seen the exec.
  std::optional<std::map<std::string, std::string, std::less<>>> variables;
  ASSERT_TRUE(wait_until([&] {
    return (variables = process_environment(child.pid())) && variables->contains("LAST");
  }));
  EXPECT_EQ(variables->at("FIRST"), long_value);
  EXPECT_EQ(variables->at("LAST"), "end");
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

}  // namespace
}  // namespace kiv::os::testing
