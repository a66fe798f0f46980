/*
 * Checks how the daemon's settings are read from and edited in daemon.json. Each test makes a
 * fresh TestHome, puts text there directly or through an edit function, then compares what load
 * returns or the file's exact bytes. Good settings, faulty text and concurrent edits are covered,
 * the last two with forked processes where the outcome depends on them.
 */
#include "core/home/daemon_config.h"

#include <algorithm>

#include <gmock/gmock.h>

#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using namespace os::testing;
using namespace ::testing;

TEST(DaemonConfig, TheFirstEditWritesEveryDefault) {
  const testing::TestHome home;
  EXPECT_EQ(DaemonConfig::upsert_startup_endpoint(home, {"bob", "sh"}), false);
  // Compared byte for byte, so key order, two-space indentation and the lack of a final newline
  // are pinned too.
  EXPECT_EQ(home.dir.read("daemon.json"), R"({
  "pulse_period_ms": 5000,
  "protection_window_ms": 2000,
  "crash_grace_ms": 2000,
  "full_auto_update": false,
  "relay": "preset",
  "relay_servers": [],
  "lookup_servers": [],
  "peer_pump": true,
  "registry_pump_period_ms": 30000,
  "registry_evict_after_ms": 300000,
  "notif_pump_period_ms": 15000,
  "sync_pull_period_ms": 60000,
  "update_check_period_ms": 3600000,
  "detached_subnets": [],
  "worker_reap_ttl_secs": 86400,
  "startup_endpoints": [
    {
      "id": "bob",
      "adapter": "sh"
    }
  ]
})");
}

TEST(DaemonConfig, WhatIsMissingOrNullHasItsDefault) {
  // An unknown key is skipped, and null counts as missing. Names are case-sensitive: "Disabled"
  // leaves relay at its default, while peer_pump beside it is still read.
  const std::pair<std::string_view, DaemonConfig> cases[] = {
      {R"({"pulse_period_ms":0,"unknown":1,"docs_port":80})",
       {.pulse_period_ms = 0, .docs_port = 80}},
      {R"({"peer_pump":null,"crash_grace_ms":null,"startup_endpoints":null,"relay":"disabled"})",
       {.relay = RelayMode::disabled}},
      {R"({"relay":"Disabled","peer_pump":false})", {.peer_pump = false}},
      {R"({"relay_servers":[{"url":"turn:192.0.2.1:3478","username":"u","credential":"c"}]})",
       {.relay_servers = {{"turn:192.0.2.1:3478", "u", "c"}}}},
      {R"({"lookup_servers":["198.51.100.1:6881"]})", {.lookup_servers = {"198.51.100.1:6881"}}},
  };
  const testing::TestHome home;
  for (const auto& [file, expected] : cases) {
    home.dir.write("daemon.json", file);
    EXPECT_EQ(DaemonConfig::load(home), expected) << file;
  }
}

TEST(DaemonConfig, AFaultyFileReadsAsDefaultsAndIsNeverSavedOver) {
  const testing::TestHome home;
  for (const auto* fault : {R"("docs_port":70000)", R"("pulse_period_ms":"5")", R"("relay":"x")",
                            R"("startup_endpoints":[{"id":"a"}])",
                            R"("relay_servers":[{"url":"turn:192.0.2.1:3478"}])", ""}) {
    // The valid relay setting in front shows that one fault discards the whole file, not just its
    // own field. The empty fault leaves {"relay":"disabled",} with a trailing comma, and the relay
    // fault repeats a key already given.
    const std::string file = fmt::format(R"({{"relay":"disabled",{}}})", fault);
    home.dir.write("daemon.json", file);
    EXPECT_EQ(DaemonConfig::load(home), DaemonConfig{}) << file;
    // An edit starts from what the file says, so here it must fail: saving defaults plus the edit
    // would wipe what the user wrote.
    const auto edit = DaemonConfig::remove_startup_endpoint(home, "a");
    // This has to be an ASSERT, since the next line reads edit.error(), which only a failed result
    // holds.
    ASSERT_THAT(edit, FailsWith(ErrorKind::invalid_data));
    EXPECT_THAT(edit.error().text, HasSubstr("daemon.json: "));
    EXPECT_EQ(home.dir.read("daemon.json"), file);
  }
}

TEST(DaemonConfig, ADamagedFileIsReportedAndKeepsWhatItSaidBefore) {
  const testing::TestHome home;
  home.dir.write("daemon.json", R"({"detached_subnets":["lab"]})");
  // This good load must come before the fork: the child inherits the remembered settings, and
  // without them the damaged file would read as defaults.
  const DaemonConfig good = DaemonConfig::load(home);
  ASSERT_EQ(good.detached_subnets, std::vector<std::string>{"lab"});
  home.dir.write("daemon.json", R"({"detached_subnets":["lab"],})");
  const os::testing::ForkedRun run = os::testing::run_forked([&] {
    EXPECT_EQ(DaemonConfig::load(home), good);
    EXPECT_EQ(DaemonConfig::load(home), good);
  });
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_THAT(run.err, StartsWith("DAEMON_CONFIG_DAMAGED:" + (home / "daemon.json").native()));
  EXPECT_THAT(run.err, HasSubstr("the settings read from it before are kept"));
  // Two loads of the same damage give one line, so a daemon that keeps reloading does not repeat
  // the report.
  EXPECT_EQ(std::ranges::count(run.err, '\n'), 1);
  EXPECT_EQ(home.dir.read("daemon.json"), R"({"detached_subnets":["lab"],})");
}

TEST(DaemonConfig, AnUpsertReplacesTheFirstEntryAndARemovalTakesAll) {
  const testing::TestHome home;
  must(DaemonConfig::update(home, [](DaemonConfig& config) {
    config.startup_endpoints = {{"a", "one", "/src"}, {"b", "two"}, {"a", "three"}};
  }));
  // True means an entry was replaced, false that one was added. The whole entry is exchanged, so
  // "/src" goes as well, and the second "a" stays.
  EXPECT_EQ(DaemonConfig::upsert_startup_endpoint(home, {"a", "new"}), true);
  EXPECT_EQ(DaemonConfig::load(home).startup_endpoints,
            (std::vector<StartupEndpoint>{{"a", "new"}, {"b", "two"}, {"a", "three"}}));
  EXPECT_EQ(DaemonConfig::remove_startup_endpoint(home, "a"), true);
  EXPECT_EQ(DaemonConfig::remove_startup_endpoint(home, "a"), false);
  EXPECT_THAT(DaemonConfig::load(home).startup_endpoints, SizeIs(1));
}

TEST(DaemonConfig, RacingEditsLoseNothingAndReadersSeeAWholeFile) {
  const testing::TestHome home;
  home.dir.write("daemon.json", R"({"relay":"disabled"})");
  // Every id is distinct, such as 3-7, so no upsert replaces another and 5 * 8 = 40 entries must
  // remain. An edit saved over a stale read would leave fewer.
  run_in_processes(5, [&](int process) {
    for (int n = 0; n < 8; ++n) {
      must(DaemonConfig::upsert_startup_endpoint(home, {fmt::format("{}-{}", process, n), "sh"}));
      // No edit touches relay, so a load between other processes' saves must still find the value
      // written at the start.
      EXPECT_EQ(DaemonConfig::load(home).relay, RelayMode::disabled);
    }
  });
  EXPECT_THAT(DaemonConfig::load(home).startup_endpoints, SizeIs(40));
}

}  // namespace
}  // namespace kiv::home
