/*
 * Runs the short-id index against a real database, in a new state home for each test that needs
 * one. The shared greeting has a fixed time, so its digest, and with it the ids it is given, are
 * the same on every run. Minting it repeatedly is how the tests bring about collisions.
 */
#include "core/mail/short_id.h"

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::mail {
namespace {

using home::testing::TestHome;
using os::testing::must;

// Only from_id, body and created_ms enter the digest, along with a counter. Setting reply_to or
// author on a copy does not change the ids it would get.
const MessageToIndex greeting{
    .owner = "bob", .from_id = "alice", .body = "hi", .created_ms = 1'700'000'000'000};

TEST(ShortId, IsEightToFiftyTwoBase32Characters) {
  for (const std::string& id : {std::string("ABCDEF27"), std::string(52, 'Z')}) {
    EXPECT_TRUE(is_short_id(id)) << id;
  }
  // In turn: too short, lower case, the digits 1 and 8, which base32 lacks, and a letter of two
  // bytes, which passes on length and fails on its bytes.
  for (const char* text : {"ABCDEFG", "abcdefgh", "ABCDEFG1", "ABCDEFG8", "ABCDEFGÄ"}) {
    EXPECT_FALSE(is_short_id(text)) << text;
  }
  EXPECT_FALSE(is_short_id(std::string(53, 'Z')));
}

TEST(ShortId, GrowsWithEachCollisionAndThenTakesAnotherDigest) {
  const TestHome home;
  const std::string digest = "K3QFT3FC3BHCHCTBG6L433AKE5AULP4RNVPMORDUXULRDWMXO4JA";
  // Each mint finds all shorter prefixes taken and gets one character more. After the 45 lengths
  // from 8 to 52 the digest is used up, so the next mint hashes with counter 1 and starts again at
  // 8.
  for (std::size_t length = 8; length <= digest.size(); ++length) {
    EXPECT_EQ(must(mint_in(home, greeting)), digest.substr(0, length));
  }
  EXPECT_EQ(must(mint_in(home, greeting)), "SE36VIE2");
}

TEST(ShortId, IsLookedUpWithoutCreatingTheIndex) {
  const TestHome home;
  EXPECT_EQ(must(lookup_in(home, "ABCDEFGH")), std::nullopt);
  EXPECT_EQ(must(index_row_count_in(home)), 0);
  EXPECT_THAT(home.dir.names(), testing::IsEmpty());

  MessageToIndex reply = greeting;
  reply.reply_to = "ABCDEFGH";
  const std::string id = must(mint_in(home, reply));
  EXPECT_EQ(must(lookup_in(home, id)),
            (IndexedMessage{id, "bob", "alice", 1'700'000'000'000, "ABCDEFGH"}));
  EXPECT_EQ(must(lookup_in(home, "ABCDEFGH")), std::nullopt);
}

// Another node minted the id; this node keeps what it gave out, and mints around what arrived.
TEST(ShortId, AnArrivedMessageIsIndexedUnderItsOwnId) {
  const TestHome home;
  const std::string mine = must(mint_in(home, greeting));
  const MessageToIndex arrived{
      .owner = "work", .from_id = "ann@vm", .body = "check id", .created_ms = 1'700'000'000'001};
  // The repeat succeeds because the row held has the same owner and sender. The id in mine is
  // refused because bob and alice hold it.
  EXPECT_TRUE(must(index_arrived_in(home, "3ZA7TQSE", arrived)));
  EXPECT_TRUE(must(index_arrived_in(home, "3ZA7TQSE", arrived)));
  EXPECT_FALSE(must(index_arrived_in(home, mine, arrived)));
  EXPECT_FALSE(must(index_arrived_in(home, "not an id", arrived)));

  EXPECT_EQ(must(lookup_in(home, "3ZA7TQSE")),
            (IndexedMessage{"3ZA7TQSE", "work", "ann@vm", 1'700'000'000'001, std::nullopt}));
  EXPECT_EQ(must(lookup_in(home, mine))->owner, "bob");
  EXPECT_EQ(must(index_row_count_in(home)), 2);
}

// What an earlier release indexed keeps its rows, and the index keeps the author of what is sent
// from now on.
TEST(ShortId, AnEarlierReleasesIndexTakesTheAuthor) {
  const TestHome home;
  must(os::create_directories(home / "messages"));
  {
    auto earlier = must(sqlite::Database::open((home / "messages/index.db").native()));
    must(
        earlier.execute("CREATE TABLE message_ids (short_id TEXT PRIMARY KEY, owner TEXT NOT NULL, "
                        "from_id TEXT NOT NULL, created_at INTEGER NOT NULL, reply_to TEXT)"));
    must(earlier.execute("INSERT INTO message_ids VALUES ('ABCDEFGH', 'bob', 'ann', 5, NULL)"));
  }
  // Even a lookup opens the index by way of add_author_column, so the old row reads back with no
  // author.
  EXPECT_EQ(must(lookup_in(home, "ABCDEFGH")),
            (IndexedMessage{"ABCDEFGH", "bob", "ann", 5, std::nullopt, std::nullopt}));
  MessageToIndex sent = greeting;
  sent.author = "alice-w1";
  const std::string id = must(mint_in(home, sent));
  EXPECT_EQ(must(lookup_in(home, id))->author, "alice-w1");
  EXPECT_EQ(must(index_row_count_in(home)), 2);
}

TEST(ShortId, IsNeverGivenToTwoProcesses) {
  const TestHome home;
  os::testing::run_in_processes(4, [&](int) {
    for (int i = 0; i < 5; ++i) must(mint_in(home, greeting));
  });
  // Four processes mint the same message five times each; 20 rows show that every mint claimed an
  // id of its own.
  EXPECT_EQ(must(index_row_count_in(home)), 20);
}

}  // namespace
}  // namespace kiv::mail
