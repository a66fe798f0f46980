/*
 * Feeds PumpHealth peer names and millisecond times by hand and checks the verdict, failure times
 * and JSON that result. The first tests work on values in memory, where each call builds on those
 * before it, so their order matters. One gives parse_stage plain strings. The rest save a record
 * in a test home and read it back, also after damaging it, setting its write time or saving the
 * times at which nodes were heard.
 */
#include "core/peer/pump_health.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/peer/snapshots.h"
#include "core/protocol/testing/names.h"

namespace kiv::peer {
namespace {

using os::testing::must;

TEST(PumpHealth, TheVerdictFollowsTheDials) {
  PumpHealth health;
  EXPECT_EQ(health.verdict(), PumpVerdict::idle);
  health.set_targets({"a", "b"}, 1);
  // The return tells whether the failures changed: the same stage again gives false, and a new
  // stage for the same peer, further down, gives true. While b has not failed, the verdict stays
  // connecting.
  EXPECT_TRUE(health.note_failed("a", "submit", {"stranger"}, 2));
  EXPECT_FALSE(health.note_failed("a", "submit", {"stranger"}, 3));
  EXPECT_EQ(health.verdict(), PumpVerdict::connecting);

  // One failure at each stage is a tie, which submit wins although quic-connect sorts before it.
  health.note_failed("b", "quic-connect", {}, 4);
  EXPECT_EQ(health.dominant_stage(), "submit");
  EXPECT_TRUE(health.note_failed("a", "quic-connect", {}, 5));
  EXPECT_EQ(health.verdict(), PumpVerdict::degraded);
  // The first failure came at 2, and no target was left once b failed at 4. The change of a's
  // stage at 5 moves neither time.
  EXPECT_EQ(health.any_fail_since_ms, 2U);
  EXPECT_EQ(health.all_fail_since_ms, 4U);

  health.last_registry_admit_ms = 10;
  // The absence counts up to 300,000 ms after the last admission: 300,010 - 10 is just that, and
  // one millisecond more brings degraded back.
  health.note_node_absence({"a", "b"}, 300'010);
  EXPECT_EQ(health.verdict(), PumpVerdict::peers_absent);
  health.note_node_absence({"a", "b"}, 300'011);
  EXPECT_EQ(health.verdict(), PumpVerdict::degraded);

  // With a up, all_fail_since_ms leaves the JSON, but any_fail_since_ms keeps the 2 that a's own
  // failure set. The absence noted before stays too, a included.
  health.note_connected("a", {"a"}, 6);
  EXPECT_EQ(health.verdict(), PumpVerdict::degraded_partial);
  EXPECT_EQ(json::write(health),
            R"({"peers_total":2,"live_peers":1,"connected":["a"],"last_dial_ok_ms":6,)"
            R"("last_registry_admit_ms":10,"any_fail_since_ms":2,"failing":{"b":"quic-connect"},)"
            R"("targets":["a","b"],"node_offline":["a","b"],"node_offline_at_ms":300011})");
  health.set_targets({"a"}, 7);
  EXPECT_EQ(health.verdict(), PumpVerdict::healthy);
  EXPECT_EQ(health.any_fail_since_ms, std::nullopt);
}

// The record that the pump wrote last, read over what the connections say now.
TEST(PumpHealth, TheConnectionsOfNowTellWhoIsUpAndWhoDoesNotAnswer) {
  PumpHealth health;
  health.set_targets({"a", "b", "c"}, 1);
  health.note_failed("a", "quic-connect", {"b", "c"}, 2);
  // A path without a time is answering; one with a time has been silent since then. A name that is
  // no target is ignored, and c, without an entry, is neither connected nor failing.
  health.note_paths({{"a", std::nullopt}, {"b", 5}, {"stranger", std::nullopt}}, 9);
  EXPECT_EQ(health.connected, (PumpHealth::Peers{"a"}));  // c's connection has gone.
  EXPECT_EQ(health.failing, (std::map<std::string, std::string>{{"b", "no-answer"}}));
  EXPECT_EQ(health.verdict(), PumpVerdict::degraded_partial);
  // a's failure ended with its answers: what fails now is b, since it went unanswered.
  EXPECT_EQ(health.any_fail_since_ms, 5U);

  health.note_paths({{"a", 3}, {"b", 7}, {"c", 8}}, 9);
  EXPECT_EQ(health.verdict(), PumpVerdict::degraded);
  EXPECT_EQ(health.all_fail_since_ms, 8U);  // Since c, the last to go unanswered.
  EXPECT_EQ(health.dominant_stage(), "no-answer");

  health.note_paths({{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}}, 10);
  EXPECT_EQ(health.verdict(), PumpVerdict::healthy);
  EXPECT_EQ(health.live_peers, 3U);
}

// A peer that the daemon shows silent has been failing since it went unanswered, whenever the pump
// noted its failure; one that it shows nothing of, since the pump did.
TEST(PumpHealth, AnOutageCountsFromWhenThePeerWentUnanswered) {
  struct Case {
    std::string_view what;
    std::uint64_t noted_ms;  // When the pump's dial failed.
    std::optional<std::uint64_t> silent_since_ms;
    std::uint64_t since_ms;
  };
  // The silence may be earlier than the noted failure (1,000 for 76,000) or later (50,000 for
  // 10,000), so taking the smaller or the greater time would fail a case.
  for (const Case& each : {
           Case{"a dial that failed long into the outage", 76'000, 1'000, 1'000},
           Case{"a failure of an earlier outage", 10'000, 50'000, 50'000},
           Case{"a peer without a connection", 20'000, std::nullopt, 20'000},
       }) {
    PumpHealth health;
    health.set_targets({"a"}, 0);
    health.note_failed("a", "quic-connect", {}, each.noted_ms);
    std::map<std::string, std::optional<std::uint64_t>> paths;
    // No entry is not the same as an entry of nullopt, which would mean that the peer answers and
    // would end the failure.
    if (each.silent_since_ms) paths["a"] = each.silent_since_ms;
    health.note_paths(paths, 80'000);
    EXPECT_EQ(health.verdict(), PumpVerdict::degraded) << each.what;
    EXPECT_EQ(health.all_fail_since_ms, each.since_ms) << each.what;
    EXPECT_EQ(health.any_fail_since_ms, each.since_ms) << each.what;
  }
}

TEST(PumpHealth, TheStageIsWhatADialsErrorBeginsWith) {
  EXPECT_EQ(parse_stage("stage=quic-connect: timed out"), "quic-connect");
  EXPECT_EQ(parse_stage("stage=submit"), "submit");
  EXPECT_EQ(parse_stage("no stage=alpn"), "unknown");
}

TEST(PumpHealth, AnAbsentFileIsNoRecordAndADamagedOneAFreshRecord) {
  const home::testing::TestHome home;
  EXPECT_EQ(read_pump_health(home), std::nullopt);
  const PumpHealth health{.peers_total = 1, .targets = {"a"}};
  must(save_pump_health(home, health));
  EXPECT_EQ(read_pump_health(home), health);
  must(os::write_file(home.identity_dir() / "pump-health.json", "{"));
  EXPECT_EQ(read_pump_health(home), PumpHealth{});
}

TEST(PumpHealth, ARecordFromAnEarlierDaemonTellsOfNoConnectionOrFailure) {
  const home::testing::TestHome home;
  PumpHealth health;
  health.set_targets({"a", "b"}, 1);
  health.note_connected("a", {"a"}, 2);
  health.note_failed("b", "alpn", {"a"}, 3);
  must(save_pump_health(home, health));
  must(os::set_modified_ms(home.identity_dir() / "pump-health.json", 5'000));

  // A file written at exactly the given time counts in full. One written a millisecond before it
  // keeps its targets and last dial, but no failure, hence connecting.
  EXPECT_EQ(read_pump_health(home, 5'000), health);
  const auto earlier = read_pump_health(home, 5'001);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->verdict(), PumpVerdict::connecting);
  EXPECT_EQ(earlier->live_peers, 0U);
  EXPECT_EQ(earlier->targets, health.targets);
  EXPECT_EQ(earlier->last_dial_ok_ms, 2U);
}

// The registry notes each admission as it makes it, while the pump writes its record between
// rounds, which a silent peer holds up.
TEST(PumpHealth, TheLastAdmissionIsTheRegistrysWhereThePumpHasNotWrittenItYet) {
  const home::testing::TestHome home;
  const NodeId a = protocol::testing::node_id('a');
  const NodeId b = protocol::testing::node_id('b');
  PumpHealth health{.peers_total = 1, .targets = {a.str()}};
  must(save_pump_health(home, health));
  must(save_heard(home, {{a, 7'000}, {b, 9'000}}));
  // The latest time heard counts, even from b, which is no target. The pump's own 12,000 then
  // wins, being later than 9,000.
  EXPECT_EQ(read_pump_health(home)->last_registry_admit_ms, 9'000U);
  health.last_registry_admit_ms = 12'000;
  must(save_pump_health(home, health));
  EXPECT_EQ(read_pump_health(home)->last_registry_admit_ms, 12'000U);
}

}  // namespace
}  // namespace kiv::peer
