#include "service/live/live_host.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/spawn.h"
#include "base/os/testing/wait_until.h"
#include "core/adapter/testing/install.h"
#include "core/home/address_registry.h"
#include "core/home/info_updates.h"
#include "core/home/perch.h"
#include "core/home/resume_custody.h"
#include "core/home/sessions_log.h"
#include "core/home/shell_records.h"
#include "service/live/activity.h"
#include "service/live/hosted_liveness.h"
#include "service/live/leftovers.h"

namespace kiv::live {
namespace {

using adapter::testing::install;
using home::testing::dead_pid;
using home::testing::TestHome;
using os::testing::must;
using os::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

home::InfoJson agent(home::Status status, const char* adapter = "demo") {
  return {.session_id = "s1",
          .type = protocol::EndpointType::Kind::live_agent,
          .status = status,
          .adapter = adapter};
}

TEST(HostedLiveness, TakesOfflineOnlyWhatIsShownDead) {
  TestHome home;
  const auto hosted = [&](std::string_view id, home::Status status = home::Status::online) {
    home::InfoJson info = agent(status);
    info.hosting.control = home::Control::by_broker;
    info.seats.driven_by = "far";
    return home.make_perch(id, info);
  };
  const auto relayed = [&](std::string_view id, home::PidValue pid, std::uint64_t started_at) {
    home::InfoJson info = agent(home::Status::online);
    info.pid = pid;
    info.pid_started_at = started_at;
    info.pid_role = home::PidRole::relay;
    must(os::write_file(home.make_perch(id, info).ready_file(), ""));
  };
  hosted("running");
  hosted("started-meanwhile");  // Its session began after the census, and its program bound.
  hosted("dead");
  hosted("dead-unbound", home::Status::unbound);
  home.make_perch("created", {.pid = dead_pid(),  // The command that made it.
                              .type = protocol::EndpointType::Kind::live_agent,
                              .status = home::Status::unbound,
                              .adapter = "demo"});
  must(home::resume_custody::mint(hosted("resuming"), os::own_pid()));
  hosted("demoted");
  must(home::register_address(home, "demoted"_id, "127.0.0.1:1"));
  const std::uint64_t started_at = os::process_started_at(os::own_pid()).value();
  relayed("relay", os::own_pid(), started_at);
  relayed("relay-replaced", os::own_pid(), started_at + 1);
  relayed("relay-text", "gone", 1);
  home.make_perch("hybrid", {.pid = dead_pid(),
                             .status = home::Status::online,
                             .hosting = {.control = home::Control::not_by_broker}});
  home.make_perch("ready", {.pid = dead_pid(), .status = home::Status::online});

  std::vector<std::string> asked_again;
  const auto offlined = reconcile_hosted_liveness(home, {"running"}, [&](const PerchName& id) {
    asked_again.push_back(id.str());
    return id.str() == "started-meanwhile";
  });
  EXPECT_THAT(offlined,
              ElementsAre("dead"_id, "dead-unbound"_id, "hybrid"_id, "relay-replaced"_id));
  for (const PerchName& id : offlined) EXPECT_EQ(home.info(id).status, home::Status::offline);
  EXPECT_THAT(asked_again,
              ::testing::UnorderedElementsAre("started-meanwhile", "dead", "dead-unbound"));
  EXPECT_EQ(home.info("started-meanwhile").status, home::Status::online);
  EXPECT_EQ(home.info("created").status, home::Status::unbound);
  EXPECT_EQ(home.info("created").rest.state, std::nullopt);
  EXPECT_EQ(home.info("running").seats.driven_by, "far");
  EXPECT_EQ(home.info("resuming").seats.driven_by, std::nullopt);
  EXPECT_EQ(home.info("demoted").hosting.control, home::Control::unclaimed);
  EXPECT_FALSE(os::exists(home.perch("relay-replaced").ready_file()));
}

TEST(HostedLiveness, LeavesARecordThatANewSessionStampedAfterItWasRead) {
  TestHome home;
  home::InfoJson info = agent(home::Status::online);
  info.hosting.control = home::Control::by_broker;
  const home::Perch perch = home.make_perch("bob", info);
  // Asked again, the broker has no session yet; the session that it then builds binds its program
  // before the record is written.
  const auto offlined = reconcile_hosted_liveness(home, {}, [&](const PerchName&) {
    must(home::mutate_info(perch, [](home::InfoJson& record) { record.session_id = "s2"; }));
    return false;
  });
  EXPECT_THAT(offlined, ::testing::IsEmpty());
  EXPECT_EQ(home.info("bob").status, home::Status::online);
}

TEST(LiveHost, ALongTurnHoldsUpNeitherThePassNorGetsASecondPulse) {
  TestHome home;
  home.dir.write("daemon.json", R"({"pulse_period_ms": 10})");
  home.dir.write_script(
      "sources/demo/turn",
      fmt::format("cd {}; touch began; until [ -e go ]; do sleep 0.02; done; echo x", home.root()));
  install(home, "demo",
          "[session]\npsyche_init.command = 'x'\npsyche_resume.command = 'turn'\n"
          "signoff_dir = '" +
              home.root().native() + "'\n");
  install(home, "plain");
  const home::Perch perch = home.make_perch("bob", agent(home::Status::online));
  must(os::write_file(perch.edge_echo_file(), ""));
  const Path stale = home.dir.write("bob-signoff.md", "stale");
  home.make_perch("plain", agent(home::Status::online, "plain"));
  home.make_perch("stray", agent(home::Status::online, "gone"));

  int passes = 0;
  LiveHost host(home, home::StartReason::cold, {[&] { ++passes; }});
  host.pass();
  EXPECT_FALSE(os::exists(stale) || host.is_hosting("plain"_id));
  EXPECT_THAT(home.info("stray").faults.host_error.value(),
              HasSubstr("adapter 'gone' is not a regis"));
  EXPECT_TRUE(wait_until([&] { return os::exists(home / "began"); }));

  for (const home::Status status : {home::Status::offline, home::Status::online}) {
    must(home::set_status(perch, status));
    host.pass();
    EXPECT_FALSE(host.is_hosting("bob"_id)) << json::name_of(status);
  }
  EXPECT_EQ(passes, 3);
  home.dir.write("go", "");
  EXPECT_TRUE(wait_until([&] { return host.pass(), host.is_hosting("bob"_id); }));
}

TEST(LiveHost, AWakeThatCannotResumeSaysWhy) {
  TestHome home;
  install(home, "demo", "[session.self]\ncommand = 'sh'\n");
  const std::pair<const char*, const char*> cases[] = {
      {"gone", "recorded session adapter 'gone' is not a registered/active adapter"},
      {"demo", "WAKE-resume could not launch the harness: broker connect"},
  };
  for (const auto& [adapter, why] : cases) {
    const home::Perch perch = home.make_perch(adapter, agent(home::Status::offline, adapter));
    must(home::sessions_log::append(perch, {.session_id = "s1"}));
    LiveHost host(home, home::StartReason::cold);
    host.pass();
    EXPECT_EQ(home.info(adapter).faults.host_error, std::nullopt);
    must(home::set_rest_state(perch, home::RestState::active, {}));
    host.pass();
    EXPECT_THAT(home.info(adapter).faults.host_error.value(), HasSubstr(why));
  }
}

TEST(LedgerResume, NeverTakesAProvisionalSession) {
  TestHome home;
  const home::Perch perch = home.make_perch("bob");
  const std::string provisional(16, 'a');
  EXPECT_EQ(session_to_resume(home, "bob"_id, provisional), std::nullopt);
  for (const std::string& id : {std::string("s1"), std::string("s2"), provisional}) {
    must(home::sessions_log::append(perch, {.session_id = id}));
  }
  EXPECT_EQ(session_to_resume(home, "bob"_id, provisional), "s2");
  EXPECT_EQ(session_to_resume(home, "bob"_id, "s1"), "s1");
}

TEST(Leftovers, OnlyAConfirmedPsycheIsKilled) {
  TestHome home;
  const std::vector adapters{
      install(home, "demo", "[session]\npsyche_init.command = '/x/Tail.sh'")};
  const auto resident = [&](const std::string& id, const std::string& argument) {
    auto child = must(os::spawn({.name = "tail", .args = {"-F", home / argument}}));
    home.make_perch(id, agent(home::Status::offline));
    home.make_perch(id + "-psyche", {.pid = child.pid()});
    EXPECT_TRUE(wait_until([&] { return os::exe_basename(child.pid()) == "tail"; }));
    return child;
  };
  const os::Child stranded = resident("ann", "ann-psyche");
  const os::Child stranger = resident("bob", "other");

  sweep_legacy_resident_psyches(home, adapters);
  EXPECT_TRUE(wait_until([&] { return !os::is_process_alive(stranded.pid()); }));
  EXPECT_EQ(home::read_info(home.perch("ann-psyche")), std::nullopt);
  EXPECT_TRUE(os::is_process_alive(stranger.pid()));
  os::kill_pid(stranger.pid());
}

TEST(Leftovers, LiveBinDirectoriesGoAndFilesStay) {
  TestHome home;
  home.make_perch("bob");
  const Path gone = home.dir.write("fenery/bob/.live-bin/kiv", "");
  const Path old = home.dir.write("fenery/bob/.live-bin.old-2/kiv", "");
  const Path kept = home.dir.write("fenery/bob/.live-bin.old", "");
  gc_live_bin_dirs(home);
  EXPECT_FALSE(os::exists(gone.parent_path()) || os::exists(old.parent_path()));
  EXPECT_TRUE(os::exists(kept));
}

TEST(ActivityObserver, PushesEachChangeOnce) {
  TestHome home;
  const home::Perch perch = home.make_perch("bob");
  for (const auto& [shell, status] : {std::pair{"on"_perch, "online"}, {"off"_perch, "offline"}}) {
    must(home::write_shell_info(home::Perch::of_shell(home, "bob"_id, shell), {.status = status}));
  }
  std::optional<std::string> token;
  std::string pushed;
  ActivityObserver observer(home, {[&](const home::Perch&) { return token; },
                                   [&](const LinkObservation& link, std::uint64_t since_ms) {
                                     pushed +=
                                         fmt::format("{} {} {} {};", link.shell, link.link_token,
                                                     link.activity.idle, since_ms);
                                   }});
  const auto look_twice = [&] {
    observer.observe_once(70);
    observer.observe_once(80);
    return std::exchange(pushed, "");
  };

  EXPECT_EQ(look_twice(), "");
  token = "t1";
  EXPECT_EQ(look_twice(), "on t1 false 70;");
  token = "t2";
  EXPECT_EQ(look_twice(), "on t2 false 70;");
  must(os::write_file(perch.idle_file(), ""));
  home::stamp_activity_at(perch, true, 50);
  EXPECT_EQ(look_twice(), "on t2 true 50;");
}

}  // namespace
}  // namespace kiv::live
