/*
 * Runs the advertisement and the worker's pre_round against a temporary home, then checks the
 * records, the log text and the stores on the disk. Each test writes its stores before it builds
 * the host, which therefore starts from what the disk holds. The log is captured around the call
 * under test, since some outcomes, such as a skipped rotation, show there most plainly. The last
 * test needs no host: it calls disclosable_lines directly.
 */
#include "service/replication/registry_worker.h"

#include <variant>

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/mail/notif_store.h"
#include "core/peer/snapshots.h"
#include "core/peer/testing/rows.h"
#include "core/trust/rotation.h"
#include "core/trust/testing/subnets.h"

namespace kiv::replication {
namespace {

using namespace ::testing;
using home::testing::TestHome;
using os::testing::must;
using peer::Status;
using peer::testing::node_id;
using peer::testing::row;

// Reduces a feed to endpoint and status, sorted by endpoint, and checks on the way that each row
// speaks for 'a'. Labels are passed over. Two rows for one endpoint would show as one, with the
// later status.
std::map<std::string, Status> rows_in(const std::vector<peer::RegistryFeedRecord>& feed) {
  std::map<std::string, Status> rows;
  for (const auto& record : feed) {
    if (const auto* update = std::get_if<peer::RegistryUpdate>(&record)) {
      EXPECT_EQ(update->instance.node, node_id('a'));
      rows[update->endpoint_id.str()] = update->instance.status;
    }
  }
  return rows;
}

TEST(Advertisement, RowsForLocalEndpointsAndOneTombstoneForAnErasedOne) {
  const TestHome home;
  trust::testing::hold_subnet(home, "home");
  home.make_perch("bob");
  home.make_perch("eve");
  peer::SubnetRegistry held;
  held.merge_instance("eve"_perch, row('b', Status::offline));  // Another node's, offline or not.
  // A row of this node with no perch made for it in the home: this is what an erased endpoint
  // leaves behind.
  held.merge_instance("gone"_perch, row('a', Status::active));
  must(peer::save_registry_snapshot(home, "home"_subnet, held));

  RegistryHost host(home, node_id('a'));
  // Captures each call by itself, so that the second log holds nothing from the first.
  const auto advertise = [&] {
    ::testing::internal::CaptureStderr();
    auto feed = host.advertise_local();
    return std::pair(std::move(feed), ::testing::internal::GetCapturedStderr());
  };
  const auto [first, log] = advertise();
  // Gone was stored as active and comes out offline. Eve is listed as active because the perch is
  // here, whatever 'b' says of its own.
  EXPECT_THAT(rows_in(first), ElementsAre(Pair("bob", Status::active), Pair("eve", Status::active),
                                          Pair("gone", Status::offline)));
  EXPECT_THAT(log, HasSubstr("REGISTRY_COLLISION:home:endpoint id 'eve' already exists in this "
                             "subnet on node(s): " +
                             node_id('b').str() + "; each is listed with its node\n"));
  EXPECT_THAT(log, HasSubstr("ROSTER_GHOST_HEAL:home: erased perch advertised offline"));

  // The tombstone is held now, and is not sent again, nor is the collision told again; each row
  // has an epoch of its own.
  const auto [second, second_log] = advertise();
  EXPECT_THAT(rows_in(second),
              ElementsAre(Pair("bob", Status::active), Pair("eve", Status::active)));
  EXPECT_THAT(second_log, Not(HasSubstr("REGISTRY_COLLISION")));
  // Needs a row at the front of the feed: std::get throws on a label. In both feeds that is bob's.
  const auto epoch_of = [](const auto& feed) {
    return std::get<peer::RegistryUpdate>(feed.front()).instance.epoch;
  };
  EXPECT_GT(epoch_of(second), epoch_of(first));
  const auto snapshot = peer::load_registry_snapshot(home, "home"_subnet);
  // The erased endpoint stays in the snapshot as an offline row and is not deleted from it.
  EXPECT_THAT(snapshot->instances("gone"),
              ElementsAre(Field(&peer::Instance::status, Status::offline)));
  // The row of 'b' stands beside the new one of 'a', as rows are kept by node; advertising does
  // not overwrite another node's.
  EXPECT_THAT(snapshot->instances("eve"), ElementsAre(Field(&peer::Instance::node, node_id('b')),
                                                      Field(&peer::Instance::node, node_id('a'))));
}

TEST(RegistryWorker, RotatesTheSeedsThatHaveComeDueAndClearsThem) {
  const TestHome home;
  const auto before = trust::testing::hold_subnet(home, "home");
  // Both are due when pre_round runs, but only 'home' is a subnet held here, so one is rotated and
  // the other skipped.
  must(trust::RotationPending::update(home, [](trust::RotationPending& pending) {
    pending.coalesce("home"_subnet, {node_id('c').str()}, 1);
    pending.coalesce("gone"_subnet, {node_id('c').str()}, 1);
  }));
  RegistryHost host(home, node_id('a'));
  RegistryWorker worker(host, PumpConfig::from({}));

  ::testing::internal::CaptureStderr();
  worker.pre_round(RoundCtx::load(home));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("SEED_ROTATED:home:epoch=2 (revoke window closed)"));
  EXPECT_THAT(log, HasSubstr("SEED_ROTATE_SKIP:gone: "));
  const auto store = trust::SubnetStore::load(home);
  const auto* after = store.find("home");
  ASSERT_TRUE(after);
  EXPECT_NE(after->seed_hex, before.seed_hex);
  // The former seed is kept as the previous one and is not thrown away.
  EXPECT_EQ(after->prev_seed_hex, before.seed_hex);
  // Empty for both: the skipped 'gone' is cleared along with the rotated 'home'.
  EXPECT_THAT(trust::RotationPending::load(home).subnets, IsEmpty());

  // No admin seed was parked, so the old one is still in force and the operator is told.
  EXPECT_EQ(after->admin_seed_hex, before.admin_seed_hex);
  EXPECT_THAT(log, HasSubstr("ADMIN_ROTATION_INCOMPLETE:home: old admin key kept"));
  const auto notices = must(must(mail::NotifStore::open(home)).undismissed("home"));
  EXPECT_THAT(notices, ElementsAre(Field(&mail::NotifRow::kind, "admin-rotation-incomplete")));
}

TEST(RegistryWorker, ADamagedSubnetStoreDisownsNothing) {
  const TestHome home;
  trust::testing::hold_subnet(home, "home");
  peer::SubnetRegistry registry;
  registry.merge_instance("bob"_id, row('b'));
  must(peer::save_registry_snapshot(home, "home"_subnet, registry));
  RegistryHost host(home, node_id('a'));
  RegistryWorker worker(host, PumpConfig::from({}));

  // An unfinished JSON object, which cannot be parsed. If it were taken for an empty store, 'home'
  // would count as left and its registry would be dropped.
  home.dir.write("identity/subnet.json", "{");
  ::testing::internal::CaptureStderr();
  worker.pre_round(RoundCtx::load(home));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("REGISTRY_FORGET")));
  // Both copies must survive, the one in memory and the one on the disk.
  EXPECT_TRUE(host.snapshot("home"_subnet));
  EXPECT_TRUE(peer::load_registry_snapshot(home, "home"_subnet));
}

TEST(RegistryWorker, SendsAPeerOnlyTheSubnetsRowsThatItMaySee) {
  const TestHome home;
  trust::testing::hold_subnet(home, "home");
  // The same endpoint in two subnets, and a label. Only the first row and the label belong to
  // 'home'.
  const std::vector<peer::RegistryFeedRecord> feed{
      peer::RegistryUpdate{"home"_subnet, "bob"_perch, row('a')},
      peer::RegistryUpdate{"other"_subnet, "bob"_perch, row('a')},
      peer::NodeLabelUpdate{"home"_subnet, node_id('a'), "desk", 3},
  };
  const auto gate = trust::DiscoverGate::load(home);
  const std::string lines = disclosable_lines(feed, "home"_subnet, node_id('b'), gate);
  EXPECT_THAT(lines, Not(HasSubstr("other")));
  EXPECT_THAT(lines, HasSubstr(R"("label":"desk")"));
  // Only rows carry an endpoint_id, so its presence tells whether bob's row was sent. It is
  // compared with the gate's own answer, so the test holds whichever way the gate decides by
  // default.
  EXPECT_EQ(lines.find("\"endpoint_id\"") != std::string::npos,
            gate.discloses("bob", node_id('b')));
}

}  // namespace
}  // namespace kiv::replication
