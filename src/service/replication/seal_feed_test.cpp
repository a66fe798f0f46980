/*
 * Runs the seal feed against a temporary home that holds the subnets "home" and "work", with a
 * peer whose roster entries are for "home" and "gone". The tests send from the stores, apply a
 * batch directly, and serve a whole stream through a fake broker. They read the stores back
 * afterwards, because the tally counts admitted records and does not show whether anything
 * changed.
 */
#include "service/replication/seal_feed.h"

#include "base/os/file.h"
#include "core/home/testing/test_home.h"
#include "core/trust/testing/subnets.h"
#include "link/ipc/testing/fake_broker.h"

namespace kiv::replication {
namespace {

using os::testing::must;
using trust::EnrollmentRecord;
using trust::SealRecord;
using Wire = peer::SealWireRecord;

SealRecord seal(std::string token, std::string minter, std::string hash = "h") {
  return {.token = std::move(token), .content_hash = std::move(hash), .minter = std::move(minter)};
}
EnrollmentRecord enrollment(std::string node, std::string subnet) {
  return {.pubkey_hex = "30", .node = std::move(node), .subnet = std::move(subnet)};
}

struct SealFeedTest : ::testing::Test {
  SealFeedTest() {
    trust::testing::hold_subnet(home, "home");
    trust::testing::hold_subnet(home, "work");
    // The peer is listed for "gone", which this node does not hold, and is not listed for "work",
    // which it does. Each condition for admission can thus fail on its own.
    must(trust::RosterStore::update(home, [&](trust::RosterStore& roster) {
      for (const char* subnet : {"home", "gone"}) {
        roster.members.push_back({.pubkey_hex = peer.str(), .subnet = subnet});
      }
    }));
  }

  home::testing::TestHome home;
  const NodeId peer = must(NodeId::parse(std::string(64, 'b')));
};

TEST_F(SealFeedTest, SendsASubnetsSealsAndThenItsEnrollments) {
  must(trust::EnrollStore::update(home, [](trust::EnrollStore& store) {
    store.records = {enrollment("0a1b2c3d", "home"), enrollment("0a1b2c3d", "work")};
  }));
  must(trust::SealStore::update(home, [](trust::SealStore& store) {
    // Of the four seals, "t2" is bound to the other subnet and "t3" to none, so the feed for
    // "home" is "t1", "t4" and then one enrollment: three lines.
    store.records = {seal("t1", "home:bob@0a1b2c3d"), seal("t2", "work:bob@0a1b2c3d"),
                     seal("t3", "not an address"), seal("t4", "home:ann@0a1b2c3d")};
  }));
  const std::string feed = must(seal_feed_of(home, "home"));
  peer::NdjsonDecoder<Wire> decoder;
  const std::vector<Wire> lines = decoder.push(feed);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(std::get<Wire::Seal>(lines[0]).record.token, "t1");
  EXPECT_EQ(std::get<Wire::Seal>(lines[1]).record.token, "t4");
  EXPECT_EQ(std::get<Wire::SealEnrollment>(lines[2]).record.subnet, "home");
  EXPECT_EQ(must(seal_feed_of(home, "other")), "");
}

TEST_F(SealFeedTest, TakesOnlyWhatTheSenderIsAMemberForAndChangesNothingHeld) {
  must(trust::SealStore::update(
      home, [](trust::SealStore& store) { store.records = {seal("held", "home:bob@0a1b2c3d")}; }));
  // "new", "held" and the enrollment for "home" are admitted, which makes three. "theirs", "far",
  // "odd" and the enrollment with an empty subnet are dropped, which makes four.
  const std::vector<Wire> batch = {
      Wire::Seal{seal("new", "home:bob@0a1b2c3d")},
      Wire::Seal{seal("held", "home:bob@0a1b2c3d", "another hash")},
      Wire::Seal{seal("theirs", "work:bob@0a1b2c3d")},  // Held here, but the peer is no member.
      Wire::Seal{seal("far", "gone:bob@0a1b2c3d")},     // Not held here.
      Wire::Seal{seal("odd", "no address")},
      Wire::SealEnrollment{enrollment("0a1b2c3d", "home")},
      Wire::SealEnrollment{enrollment("0a1b2c3d", "")},
  };
  const auto policy = notify::NotifPolicy::load(home);
  EXPECT_EQ(must(apply_seal_batch(home, policy, peer, batch)), (SealTally{3, 4}));
  const auto seals = trust::SealStore::load(home).records;
  ASSERT_EQ(seals.size(), 2);
  // The batch brought "held" with another hash. The old hash shows that the merge kept the record
  // it had.
  EXPECT_EQ(seals[0].content_hash, "h");
  EXPECT_EQ(seals[1].token, "new");
  EXPECT_EQ(trust::EnrollStore::load(home).records, std::vector{enrollment("0a1b2c3d", "home")});

  // A stranger's feed, or one that brings nothing new, writes nothing.
  const auto before = must(os::file_info(home.seals_file()));
  const NodeId stranger = must(NodeId::parse(std::string(64, 'c')));
  EXPECT_EQ(must(apply_seal_batch(home, policy, stranger, batch)), (SealTally{0, 7}));
  // Both records are held by now, yet they count as applied: the tally tells what passed the
  // checks.
  EXPECT_EQ(must(apply_seal_batch(home, policy, peer, std::span(batch).first(2))),
            (SealTally{2, 0}));
  EXPECT_TRUE(must(os::file_info(home.seals_file())).is_same_file(before));
}

TEST_F(SealFeedTest, ServesAStreamToItsEnd) {
  ipc::testing::FakeBroker broker;
  ipc::BrokerClient client = broker.connect();
  // The second chunk holds a line that is no JSON and one of an unknown kind, and the last chunk
  // breaks off inside a record. None of these reaches the tally, and the seal that follows the bad
  // lines is still read.
  const std::string lines[] = {
      peer::encode_line<Wire>(Wire::SealEnrollment{enrollment("0a1b2c3d", "home")}),
      "not json\n{\"kind\":\"other\"}\n",
      peer::encode_line<Wire>(Wire::Seal{seal("new", "home:bob@0a1b2c3d")}),
      peer::encode_line<Wire>(Wire::Seal{seal("far", "gone:bob@0a1b2c3d")}),
      R"({"kind":"seal","record":{"token":"unfinished")",
  };
  std::uint64_t seq = 0;
  for (const std::string& chunk : lines) broker.send(ipc::NetStreamData{5, seq++, chunk});
  // The chunks took the numbers 0 to 4, so the end of the stream carries 5.
  broker.send(ipc::NetStreamEof{5, seq});
  dispatch::InboundStream stream{client, 5, peer, 0};
  // The enrollment and "new" are applied; "far" is dropped because its subnet is not held here.
  EXPECT_EQ(must(serve_seal_feed(home, stream)), "seal feed: 2 applied, 1 dropped");
  EXPECT_EQ(trust::SealStore::load(home).records.size(), 1);
}

}  // namespace
}  // namespace kiv::replication
