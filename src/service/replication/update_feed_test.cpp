#include "service/replication/update_feed.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/os/testing/wait_until.h"
#include "base/text/encoding.h"
#include "core/home/testing/test_home.h"
#include "service/dispatch/testing/running.h"
#include "service/nethost/testing/test_node.h"
#include "service/replication/registry_host.h"
#include "service/update/testing/signer.h"

namespace kiv::replication {
namespace {

TEST(ArtifactAssembly, TakesOnlyContiguousChunksWithinTheLimit) {
  ArtifactAssembly assembly(8);
  ASSERT_TRUE(assembly.append(0, text::base64_encode("abcd")));
  // A gap, an overlap, or an offset far past the end would all make the peer the judge of how
  // much this node holds.
  for (const std::uint64_t offset : {0ull, 3ull, 5ull, 1ull << 40}) {
    EXPECT_FALSE(assembly.append(offset, text::base64_encode("x"))) << offset;
  }
  EXPECT_FALSE(assembly.append(4, "not base64!"));
  // Those were the peer's faults; only the size is the limit's.
  EXPECT_FALSE(assembly.overflowed());
  EXPECT_EQ(assembly.append(4, text::base64_encode("efghi")).error().text,
            "artifact larger than 8 bytes");
  EXPECT_TRUE(assembly.overflowed());
  ASSERT_TRUE(assembly.append(4, text::base64_encode("efgh")));
  EXPECT_FALSE(assembly.take(9));
}

TEST(ArtifactAssembly, GivesTheWholeArtifact) {
  ArtifactAssembly assembly;
  EXPECT_EQ(*ArtifactAssembly().take(0), "");
  ASSERT_TRUE(assembly.append(0, text::base64_encode("ab")));
  ASSERT_TRUE(assembly.append(2, text::base64_encode("c")));
  EXPECT_EQ(*assembly.take(3), "abc");
}

}  // namespace
}  // namespace kiv::replication

namespace kiv::replication {
namespace {

TEST(UpdateVersions, ReadThreeNumbers) {
  using V = VersionTriple;
  EXPECT_EQ(parse_version("v0.70.0"), (V{0, 70, 0}));
  EXPECT_EQ(parse_version(" 0.70.0 "), (V{0, 70, 0}));
  EXPECT_EQ(parse_version("1.2.3.4"), (V{1, 2, 3}));
  EXPECT_FALSE(parse_version("1.2"));
  EXPECT_FALSE(parse_version("1.2.x"));
}

TEST(UpdateVersions, RowsOfReleasesThisBuildHasReachedAreRetired) {
  const home::testing::TestHome home;
  auto store = *mail::NotifStore::open(home);
  const auto put = [&](std::string id, std::string from, std::string body) {
    mail::NotifRow row{
        {.subnet = "lab", .kind = "consent", .from_id = std::move(from), .body = std::move(body)},
        std::move(id),
        1};
    ASSERT_TRUE(store.merge_row(row));
  };
  put("n:1", "kiv-update", "An kiv-core update v0.69.2 is available.");
  put("n:2", "kiv-update", "An kiv-core update (v0.71.0) is available.");
  put("n:3", "someone", "v0.1.0 is old");
  EXPECT_EQ(retire_passed_update_rows(store, "lab", "0.70.0"), 1u);
  std::string left;
  const auto undismissed = store.undismissed("lab");
  for (const auto& row : *undismissed) left += row.notif_id + ' ';
  EXPECT_EQ(left, "n:2 n:3 ");
}

}  // namespace
}  // namespace kiv::replication

namespace kiv::replication {
namespace {

using home::testing::TestHome;
using os::testing::must;

// Both sides of the update worker's pulls, through a real broker: the node pulls from itself over
// the loopback, with its own release cache on each side. A release of more than 100 bytes stands
// for one too large to pull.
struct UpdatePullTest : ::testing::Test {
  UpdatePullTest() {
    signer.trust_in(ours.identity_dir());
    must(trust::RosterStore::update(theirs, [&](trust::RosterStore& roster) {
      roster.members.push_back({.pubkey_hex = std::string(self().str()), .subnet = "home"});
    }));
    dispatch::FamilyTable families;
    families.on(dispatch::StreamFamily::update, [this](dispatch::InboundStream& stream) {
      const auto outcome = serve_update(stream, theirs, trust::RosterStore::load(theirs));
      const std::scoped_lock lock(served_mutex);
      served.push_back(outcome ? outcome_text(*outcome) : outcome.error().text);
      return outcome ? Result<std::string>(served.back()) : fail(outcome.error());
    });
    running.emplace(node.socket_name(), std::move(families));
  }

  NodeId self() const { return node->node_id(); }
  void stage_theirs(std::uint64_t version, const std::string& artifact) {
    must(update::ReleaseCache::of_home(theirs.root())
             .stage_update_set(signer.sign_set(version, artifact),
                               {{std::string(update::this_triple), artifact}}));
  }
  Result<> step() {
    return worker.peer_step({client, epoch, conn_id}, "home"_subnet, self(), RoundCtx::load(ours));
  }
  // What the server made of the pull of that round, once it has finished with it.
  std::string served_in(std::size_t round) {
    const auto done = [&] {
      const std::scoped_lock lock(served_mutex);
      return served.size() > round;
    };
    if (!os::testing::wait_until(done)) return "nothing served";
    const std::scoped_lock lock(served_mutex);
    return served[round];
  }

  nethost::testing::TestNode node;
  ipc::BrokerClient client = node.connect();
  std::uint64_t conn_id = must(client.net_dial_loopback()).conn_id;
  TestHome ours;
  TestHome theirs;
  const update::testing::Signer signer;
  trust::EpochSource epoch = trust::EpochSource::load(ours);
  RegistryHost registry{ours, self()};
  UpdateWorker worker{ours, registry, std::chrono::minutes(1), /*full_auto_update=*/true, 100};
  const update::ReleaseCache cache = update::ReleaseCache::of_home(ours.root());
  std::mutex served_mutex;
  std::vector<std::string> served;
  std::optional<dispatch::testing::Running> running;
};

TEST_F(UpdatePullTest, AReleaseTooLargeToPullIsNotFetchedAgainFromThatPeer) {
  stage_theirs(3, std::string(101, 'x'));
  // Refused as it arrives, without failing the step, so the peer is not backed off.
  ASSERT_TRUE(step());
  EXPECT_NE(served_in(0), "Detached");
  EXPECT_EQ(cache.last_outcome(), "rejected:artifact larger than 100 bytes");
  EXPECT_FALSE(cache.staged_version());

  // The same offer again: declined before any fetch.
  ASSERT_TRUE(step());
  EXPECT_EQ(served_in(1), "Detached");

  // Another release from the same peer is pulled as ever.
  stage_theirs(4, std::string(100, 'y'));
  ASSERT_TRUE(step());
  EXPECT_EQ(served_in(2), "Served { bytes: 100 }");
  EXPECT_EQ(cache.staged_version(), 4u);
  EXPECT_EQ(cache.last_outcome(), "staged");
}

}  // namespace
}  // namespace kiv::replication
