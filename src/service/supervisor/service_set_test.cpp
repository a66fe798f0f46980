#include "service/supervisor/service_set.h"

#include <sys/ptrace.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json/shape.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/spawn.h"
#include "base/os/testing/wait_until.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "core/adapter/testing/install.h"
#include "service/supervisor/pid_record.h"

namespace kiv::supervisor {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using os::testing::wait_until;
using ::testing::HasSubstr;
using enum ReconcileReason;

constexpr std::string_view for_ever = "exec sleep 600";

class ServiceSetTest : public ::testing::Test {
 protected:
  // A service that runs the script in its directory, after adding its pid to "runs" there.
  adapter::Service declare(std::string_view script, std::string_view keys = "start = 'boot'") {
    home.dir.write("sources/demo/run",
                   fmt::format("cd \"$KIV_SERVICE_DIR\"; echo $$ >>runs\n{}\n", script));
    return declare_command("sh {adapter_dir}/run", keys);
  }

  adapter::Service declare_command(std::string_view command,
                                   std::string_view keys = "start = 'boot'") {
    const std::string table = fmt::format("[service]\ncommand = '{}'\n{}", command, keys);
    return *adapter::testing::install(home, "demo", table).manifest.service;
  }

  std::vector<os::Pid> pids_in(std::string_view file) const {
    const std::string content = os::read_file(dir.path() / file).value_or("");
    std::vector<os::Pid> pids;
    for (const auto line : text::lines(content)) {
      pids.push_back(must(text::parse_unsigned<os::Pid>(line)));
    }
    return pids;
  }

  os::Pid await_pid(std::string_view file = "runs", std::size_t index = 0) const {
    EXPECT_TRUE(wait_until([&] { return pids_in(file).size() > index; }));
    return pids_in(file).at(index);
  }

  static ServiceOutcome reconcile(ServiceSet& set, ReconcileReason reason = registration) {
    return set.reconcile(reason).at(0).outcome;
  }

  static ServiceStatus run_until_latched(ServiceSet& set) {
    EXPECT_EQ(reconcile(set), ServiceOutcome::started);
    EXPECT_TRUE(wait_until([&] { return !set.status().at(0).supervised; }));
    return set.status().at(0);
  }

  home::testing::TestHome home;
  const ServiceDir dir{home, "demo"};
  ServiceSet services{home, {.backoff_base = 1ms, .startup_window = 60s}};
};

TEST_F(ServiceSetTest, ThreeQuickExitsLatchWithTheLastWordsUntilTheNextRegistration) {
  declare("printf '%5000s' '' | tr ' ' x; echo ' no token' >&2; exit 3");
  const ServiceStatus status = run_until_latched(services);
  EXPECT_EQ(status.latch, ServiceLatch::startup_fault);
  EXPECT_EQ(status.detail, std::string(4086, 'x') + " no token");
  EXPECT_EQ(pids_in("runs").size(), 3U);
  EXPECT_FALSE(os::exists(dir.pid_file()));
  EXPECT_EQ(services.reconcile(bind).at(0).detail, status.detail);

  declare(for_ever);
  EXPECT_EQ(reconcile(services), ServiceOutcome::started);
  EXPECT_EQ(services.status().at(0).latch, ServiceLatch::none);
}

TEST_F(ServiceSetTest, SixLongRunsGiveUpAfterEverLongerPauses) {
  declare("sleep 0.01");
  ServiceSet set(home, {.backoff_base = 1ms, .backoff_cap = 10ms, .startup_window = 0ms});
  ::testing::internal::CaptureStderr();
  const ServiceStatus status = run_until_latched(set);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.latch, ServiceLatch::gave_up);
  EXPECT_EQ(reconcile(set, bind), ServiceOutcome::latched);
  for (const auto* line :
       {"(crash 1/6, relaunch in 1ms)", "(crash 4/6, relaunch in 8ms)",
        "(crash 5/6, relaunch in 10ms)", "SERVICE_GAVE_UP:demo: 6 consecutive"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

TEST_F(ServiceSetTest, StartUpOutputIsDiscardedOnceTheServiceHasSettled) {
  declare("echo starting; exec sleep 600");
  ServiceSet set(home, {.startup_window = 2s});
  reconcile(set);
  EXPECT_TRUE(wait_until([&] { return dir.capture_tail() == "starting"; }));
  EXPECT_TRUE(wait_until([&] { return !dir.capture_tail(); }));
}

TEST_F(ServiceSetTest, WhatCannotBeLaunchedLatchesAtOnce) {
  for (const auto& [command, detail] :
       {std::pair{"no-such-program", "spawn no-such-program: No such file"},
        {"sh {session_id}", "session_id"}}) {
    declare_command(command);
    const ServiceStatus status = run_until_latched(services);
    EXPECT_EQ(status.latch, ServiceLatch::startup_fault);
    EXPECT_THAT(status.detail.value_or(""), HasSubstr(detail));
  }
}

TEST_F(ServiceSetTest, RacingReconcilesStartOneServiceAndNoneAfterTheStop) {
  declare(for_ever);
  std::atomic<int> started = 0;
  std::vector<std::jthread> racers(8);
  for (auto& racer : racers) {
    racer = std::jthread([&] { started += reconcile(services) == ServiceOutcome::started; });
  }
  racers.clear();
  EXPECT_EQ(started, 1);

  const os::Pid pid = await_pid();
  services.stop_all();
  EXPECT_TRUE(os::provably_gone(pid));
  EXPECT_TRUE(services.reconcile(boot).empty());
}

TEST_F(ServiceSetTest, ABindServiceWaitsForItsBindAndEndsWithItsAdapter) {
  declare(for_ever, "start = 'bind'");
  EXPECT_EQ(reconcile(services, boot), ServiceOutcome::bind_deferred);
  EXPECT_EQ(reconcile(services, bind), ServiceOutcome::started);
  const os::Pid pid = await_pid();

  must(adapter::deregister(home, "demo"));
  services.reconcile(registration, "other");
  EXPECT_TRUE(os::is_process_alive(pid));
  services.reconcile(registration, "demo");
  EXPECT_TRUE(os::provably_gone(pid));
  EXPECT_TRUE(services.status().empty());
}

TEST_F(ServiceSetTest, AQuiescedServiceStaysDownUntilItsHoldIsReleased) {
  const auto table = declare("until [ -e stop-requested ]; do sleep 0.01; done");
  reconcile(services);
  await_pid();
  EXPECT_EQ(services.quiesce_for_update("demo", table), QuiesceOutcome::cooperative);
  EXPECT_FALSE(os::exists(dir.stop_marker()));
  EXPECT_EQ(reconcile(services), ServiceOutcome::held);
  EXPECT_EQ(services.quiesce_for_update("demo", table), QuiesceOutcome::not_running);

  must(os::write_file(dir.stop_marker(), ""));  // As if a daemon had died in a quiesce.
  EXPECT_EQ(services.release_hold_and_reconcile("demo").at(0).outcome, ServiceOutcome::started);
  EXPECT_FALSE(os::exists(dir.stop_marker()));
}

TEST_F(ServiceSetTest, AServiceThatOutstaysItsGraceIsKilledWithItsChildren) {
  const auto table =
      declare("sleep 600 & echo $! >child; wait", "start = 'boot'\nstop_grace_ms = 20");
  reconcile(services);
  const os::Pid child = await_pid("child");
  EXPECT_EQ(services.quiesce_for_update("demo", table), QuiesceOutcome::force_killed);
  EXPECT_TRUE(wait_until([&] { return os::provably_gone(child); }));
  EXPECT_FALSE(os::exists(dir.pid_file()));
}

TEST_F(ServiceSetTest, AServiceThatOutlivesTheKillIsNeitherReportedGoneNorStartedAgain) {
  const auto table = declare(for_ever, "start = 'boot'\nstop_grace_ms = 1");
  ServiceSet set(home, {.kill_wait = 50ms});
  reconcile(set);
  const os::Pid pid = await_pid();
  ASSERT_TRUE(wait_until([&] { return os::exe_basename(pid) == "sleep"; }));
  // A traced process halts on its way out, until its tracer lets go.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT), 0);

  EXPECT_EQ(set.quiesce_for_update("demo", table), QuiesceOutcome::kill_unconfirmed);
  EXPECT_THAT(set.release_hold_and_reconcile("demo").at(0).detail.value_or(""),
              HasSubstr(fmt::format("(KillFailed({}))", pid)));

  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  ASSERT_TRUE(wait_until([&] { return os::provably_gone(pid); }));
  EXPECT_EQ(reconcile(set), ServiceOutcome::started);
}

TEST_F(ServiceSetTest, TheSweepKillsNothingThatIsNotProvablyTheService) {
  const os::Child bystander = must(os::spawn({"sleep", {"600"}}, {.leads = os::Leads::session}));
  const os::Pid pid = bystander.pid();
  const Path image = os::exe_path(pid).value();
  const std::string boot_id = os::boot_id().value();
  const std::uint64_t start = os::process_started_at(pid).value();
  const struct {
    std::string record;
    bool clear;
  } cases[] = {
      {fmt::format("{}\n{}\n{}\n{}\n", pid, image, boot_id, start - 1), true},
      {fmt::format("{}\n{}\nan-earlier-boot\n{}\n", pid, image, start), true},
      {fmt::format("{}\n/another/image\n", pid), true},
      {fmt::format("{}\n{}\n", pid, image), false},
      {fmt::format("{}\n", pid), false},
      {"0\n", true},
  };
  must(os::create_directories(dir.path()));
  for (const auto& [record, clear] : cases) {
    must(os::write_file(dir.pid_file(), record));
    EXPECT_EQ(sweep_orphan(dir, "demo", 1s).has_value(), clear) << record;
    EXPECT_FALSE(os::exists(dir.pid_file())) << record;
    EXPECT_TRUE(os::is_process_alive(pid)) << record;
  }
  std::ignore = bystander.kill_group();
}

TEST(ServiceMessages, ANewerDaemonsWordsReadAsUnrecognized) {
  EXPECT_EQ(must(json::read<ServiceLatch>(R"("paused")")), ServiceLatch::unrecognized);
  EXPECT_EQ(must(json::read<ServiceOutcome>(R"("queued")")), ServiceOutcome::unrecognized);
}

}  // namespace
}  // namespace kiv::supervisor
