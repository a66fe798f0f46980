#include "core/home/caller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/os/clock.h"
#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/spawn.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/scoped_env.h"
#include "core/home/perch.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using os::testing::run_forked;
using os::testing::ScopedEnv;

TEST(Caller, TheSessionComesFirstThenTheVariablesThenTheAncestry) {
  const testing::TestHome home;
  home.make_perch("parent", {.pid = testing::dead_pid(), .parent_pid = os::parent_pid()});
  home.make_perch("ann-w1", {.session_id = "s1", .type = protocol::EndpointType::Kind::worker});
  home.make_perch("bob");

  struct Case {
    const char *session, *agent, *endpoint, *id;
    bool proven;
  };
  for (const auto& [session, agent, endpoint, id, proven] : {
           Case{"s1", "bob", "bob", "ann-w1", true},
           Case{"unknown", "ghost", "bob", "ghost", false},
           Case{"", "./bob", "", "./bob", false},
           Case{"unknown", "\xff", "bob", "bob", true},
           Case{"", "", "ghost", "parent", true},
       }) {
    const ScopedEnv variables[] = {
        {"FEN_SESSION_ID", session}, {"KIV_AGENT_ID", agent}, {"KIV_ENDPOINT_ID", endpoint}};
    const Caller caller = detect_caller(home);
    EXPECT_EQ(caller.id, id);
    EXPECT_EQ(caller.proven.has_value(), proven) << id;
    EXPECT_EQ(caller.origin.has_value(), proven) << id;
  }
  EXPECT_EQ(classify_local_origin(home, "ann-w1").value().tag(), "worker");
}

TEST(Caller, TheNearestAncestorDecidesAndATieIsNotGuessed) {
  const testing::TestHome home;
  home.make_perch("far", {.pid = os::parent_pid()});
  home.make_perch("near", {.parent_pid = os::own_pid()});
  EXPECT_EQ(run_forked([&] { EXPECT_EQ(detect_self_by_ancestry(home), "near"); }).status, 0);

  home.make_perch("twin");
  const auto tie = run_forked([&] {
    for (int again = 0; again < 2; ++again) EXPECT_EQ(detect_self_by_ancestry(home), std::nullopt);
  });
  EXPECT_EQ(tie.status, 0);
  EXPECT_THAT(tie.err, ::testing::MatchesRegex(
                           "SELF_DETECT_AMBIGUOUS:[0-9]+: endpoints near, twin all [^\n]*\n"));
}

TEST(Caller, ARecordIsRecognisedHoweverItIsWritten) {
  const testing::TestHome home;
  const std::string pid = std::to_string(os::own_pid());
  home.make_perch(
      "lookalike",
      {.started = pid + "7", .pid = testing::dead_pid(), .last_active_ms = std::stoull("7" + pid)});
  home.dir.write("fenery/terse/info.json",
                 R"({"id":"terse","started":"0","pid":"x","session_id":"","state":"worker",)"
                 R"("parent_pid":)" +
                     pid + "}");
  EXPECT_EQ(run_forked([&] { EXPECT_EQ(detect_self_by_ancestry(home), "terse"); }).status, 0);

  home.make_perch("near-miss", {.session_id = "s10"});
  home.dir.write("fenery/escaped/info.json",
                 R"({"id":"escaped","started":"0","pid":0,"session_id":"\u0073\u0031",)"
                 R"("state":"worker"})");
  const ScopedEnv session{"FEN_SESSION_ID", "s1"};
  EXPECT_EQ(detect_self_id(home), "escaped");
}

// Each way of finding a caller names a damaged record once, as the other readers do.
TEST(Caller, ADamagedRecordIsNamedOnceWhicheverWayItIsMet) {
  const testing::TestHome home;
  home.dir.write("fenery/broken/info.json",
                 R"({"id":"broken","session_id":"s1","pid":)" + std::to_string(os::own_pid()));
  const std::string named =
      fmt::format("INFO_UNREADABLE: {} cannot be read (", home.perch("broken").info_file());
  const std::function<void()> ways[] = {
      [&] {
        const ScopedEnv session{"FEN_SESSION_ID", "s1"};
        for (int again = 0; again < 2; ++again) EXPECT_EQ(detect_self_id(home), std::nullopt);
      },
      [&] {
        for (int again = 0; again < 2; ++again) {
          EXPECT_EQ(detect_self_by_ancestry(home), std::nullopt);
        }
      },
      [&] {
        const auto child = os::spawn({.name = "/bin/sleep",
                                      .args = {"30"},
                                      .env = {{"FEN_SESSION_ID", "s1"}},
                                      .clear_env = true});
        ASSERT_TRUE(child.has_value()) << child.error().text;
        while (os::process_environment(child->pid())->empty()) std::this_thread::yield();
        for (int again = 0; again < 2; ++again) {
          EXPECT_EQ(detect_caller_of(home, child->pid()).value().id, std::nullopt);
        }
        std::ignore = child->signal(SIGKILL);
      },
  };
  for (const auto& way : ways) {
    const auto run = run_forked(way);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_THAT(run.err, ::testing::StartsWith(named));
    EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
  }
}

TEST(Caller, AnotherProcessIsFoundByWhatItWasStartedWithNotByOurs) {
  const testing::TestHome home;
  home.make_perch("bob", {.pid = testing::dead_pid()});
  home.make_perch("ann-w1", {.pid = testing::dead_pid(),
                             .session_id = "s1",
                             .type = protocol::EndpointType::Kind::worker});
  home.make_perch("parent", {.pid = os::own_pid()});
  const ScopedEnv ours{"KIV_AGENT_ID", "ghost"};

  struct Case {
    std::vector<os::EnvEdit> env;
    const char* id;
  };
  for (const auto& [env, id] : {
           Case{{{"KIV_AGENT_ID", "bob"}}, "bob"},
           Case{{{"FEN_SESSION_ID", "s1"}}, "ann-w1"},
           Case{{{"KIV_AGENT_ID", ""}}, "parent"},
       }) {
    const auto child =
        os::spawn({.name = "/bin/sleep", .args = {"30"}, .env = env, .clear_env = true});
    ASSERT_TRUE(child.has_value()) << child.error().text;
    // The kernel shows a program's variables a moment after its parent has seen the exec.
    while (os::process_environment(child->pid())->empty()) std::this_thread::yield();
    const auto caller = detect_caller_of(home, child->pid());
    std::ignore = child->signal(SIGKILL);
    ASSERT_TRUE(caller.has_value()) << id;
    EXPECT_EQ(caller->id, id);
    EXPECT_TRUE(caller->proven.has_value()) << id;
  }
  EXPECT_FALSE(detect_caller_of(home, testing::dead_pid()).has_value());

  // The records are kept between two findings, but not once they have changed.
  home.make_perch("parent", {.pid = testing::dead_pid()});
  home.make_perch("heir", {.pid = os::own_pid()});
  const auto child = os::spawn(
      {.name = "/bin/sleep", .args = {"30"}, .env = {{"KIV_AGENT_ID", ""}}, .clear_env = true});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  while (os::process_environment(child->pid())->empty()) std::this_thread::yield();
  const auto caller = detect_caller_of(home, child->pid());
  std::ignore = child->signal(SIGKILL);
  EXPECT_EQ(caller.value().id, "heir");
}

// The process that finds callers again and again keeps records and the listing of the perches, and
// still sees each perch made and each record written or replaced since.
TEST(Caller, WhatIsKeptBetweenFindingsGivesWayToEveryChange) {
  const testing::TestHome home;
  home.make_perch("bob", {.pid = testing::dead_pid()});
  const std::uint64_t long_ago = os::now_ms() - 60'000;
  const auto found = [&]() -> std::optional<std::string> {
    const auto child = os::spawn(
        {.name = "/bin/sleep", .args = {"30"}, .env = {{"KIV_AGENT_ID", ""}}, .clear_env = true});
    EXPECT_TRUE(child.has_value());
    while (os::process_environment(child->pid())->empty()) std::this_thread::yield();
    const auto caller = detect_caller_of(home, child->pid());
    std::ignore = child->signal(SIGKILL);
    EXPECT_TRUE(caller.has_value());
    return caller ? caller->id : std::nullopt;
  };
  const auto set_time = [](const Path& path, std::uint64_t at_ms) {
    ASSERT_TRUE(os::set_modified_ms(path, at_ms).has_value());
  };
  const Path perches = home.fenery_dir();
  set_time(home.perch("bob").info_file(), long_ago);
  set_time(perches, long_ago);
  EXPECT_EQ(found(), std::nullopt);

  // A perch made since.
  const home::Perch parent = home.make_perch("parent", {.pid = os::own_pid()});
  set_time(parent.info_file(), long_ago);
  EXPECT_EQ(found(), "parent");
  // Written again in place, to the same size and time, by a writer that has closed it.
  const Path record = parent.info_file();
  std::string text = os::read_file(record).value();
  text.replace(text.find("\"parent\""), 8, "\"parenu\"");
  {
    const os::Fd same = os::owned(::open(record.c_str(), O_WRONLY)).value();
    ASSERT_EQ(::pwrite(same.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  set_time(record, long_ago);
  EXPECT_EQ(found(), "parenu");
  // Its record replaced by one that bears the same time.
  home.make_perch("parent", {.pid = testing::dead_pid()});
  set_time(parent.info_file(), long_ago);
  EXPECT_EQ(found(), std::nullopt);
  // Removed while a process holds it open, so that its own end is told only later, and made again
  // with no record until one is written.
  {
    const os::Fd held = os::owned(::open(parent.dir().c_str(), O_RDONLY | O_DIRECTORY)).value();
    ASSERT_TRUE(os::remove_tree(parent.dir()).has_value());
    ASSERT_TRUE(os::create_directory(parent.dir()).has_value());
    EXPECT_EQ(found(), std::nullopt);
    home.make_perch("parent", {.pid = os::own_pid()});
    EXPECT_EQ(found(), "parent");
  }
  home.make_perch("parent", {.pid = testing::dead_pid()});
  EXPECT_EQ(found(), std::nullopt);
  // Its record removed, and made again in place: found empty before its writer writes, then
  // written, beside the perch's other files written many times over.
  ASSERT_TRUE(os::remove_file(record).has_value());
  EXPECT_EQ(found(), std::nullopt);
  {
    const os::Fd made =
        os::owned(::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).value();
    EXPECT_EQ(found(), std::nullopt);
    for (int write = 0; write < 3; ++write) {
      ASSERT_TRUE(os::write_file(parent.dir() / "io-events.log", "a line\n").has_value());
    }
    EXPECT_EQ(found(), std::nullopt);
    ASSERT_EQ(::pwrite(made.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  EXPECT_EQ(found(), "parenu");
  home.make_perch("parent", {.pid = testing::dead_pid()});
  EXPECT_EQ(found(), std::nullopt);

  // A listing taken within a moment of the folder's last change is not kept: a change within the
  // same grain of time would not show.
  const std::uint64_t just_now = os::now_ms();
  set_time(perches, just_now);
  EXPECT_EQ(found(), std::nullopt);
  home.make_perch("heir", {.pid = os::own_pid()});
  set_time(perches, just_now);
  EXPECT_EQ(found(), "heir");
}

// The records that findings walk may be dropped by another thread's finding, which meets a
// change: each walks what it holds, never what is kept.
TEST(Caller, FindingsInManyThreadsMeetChangesToTheRecords) {
  const testing::TestHome home;
  constexpr int others = 20;
  for (int number = 0; number < others; ++number) {
    home.make_perch(fmt::format("p{}", number), {.pid = testing::dead_pid()});
  }
  home.make_perch("parent", {.pid = os::own_pid()});
  const auto child = os::spawn(
      {.name = "/bin/sleep", .args = {"30"}, .env = {{"KIV_AGENT_ID", ""}}, .clear_env = true});
  ASSERT_TRUE(child.has_value());
  while (os::process_environment(child->pid())->empty()) std::this_thread::yield();

  std::atomic<bool> finding = true;
  std::thread changer([&] {
    for (int number = 0; finding; ++number) {
      home.make_perch(fmt::format("p{}", number % others), {.pid = testing::dead_pid()});
    }
  });
  std::atomic<int> wrong = 0;
  std::vector<std::thread> finders;
  const os::Deadline until = std::chrono::seconds(2);
  for (int finder = 0; finder < 4; ++finder) {
    finders.emplace_back([&] {
      while (!until.passed()) {
        const auto caller = detect_caller_of(home, child->pid());
        if (!caller || caller->id != "parent") ++wrong;
      }
    });
  }
  for (std::thread& finder : finders) finder.join();
  finding = false;
  changer.join();
  std::ignore = child->signal(SIGKILL);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kiv::home
