/*
 * Checks both ends of the notification feed against a real store in a temporary home. Batches go
 * in directly or through a fake broker's stream, and the tests then look at the stored rows and at
 * what was spooled to an endpoint. The kept feeds are tested by moving the database files' times
 * back, since a feed is reused only when the last write lies well before the look that was kept
 * with it.
 */
#include "service/replication/notif_feed.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "core/home/testing/test_home.h"
#include "core/mail/testing/spooled.h"
#include "core/trust/testing/subnets.h"
#include "link/ipc/testing/fake_broker.h"

namespace kiv::replication {
namespace {

using mail::NotifRow;
using mail::testing::spooled;
using os::testing::must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

NotifRow row(std::string id, std::string subnet, bool dismissed = false) {
  NotifRow row;
  row.notif_id = std::move(id);
  row.subnet = std::move(subnet);
  row.kind = "consent";
  row.from_id = "ann";
  row.body = "hello";
  row.created_ms = 1;
  row.dismissed = dismissed;
  return row;
}

// The node holds home and work, and the peer is a member of home and gone. Only home is common to
// both, so only its rows may be merged.
struct NotifFeedTest : ::testing::Test {
  NotifFeedTest() {
    for (const char* subnet : {"home", "work"}) trust::testing::hold_subnet(home, subnet);
    must(trust::RosterStore::update(home, [&](trust::RosterStore& roster) {
      for (const char* subnet : {"home", "gone"}) {
        roster.members.push_back({.pubkey_hex = peer.str(), .subnet = subnet});
      }
    }));
  }

  std::size_t apply(std::vector<NotifRow> rows) {
    std::vector<mail::NotifRecord> batch;
    for (NotifRow& row : rows) batch.emplace_back(mail::NotifRecord::Row{std::move(row)});
    return must(apply_notif_batch(home, notify::NotifPolicy::load(home), peer, batch));
  }
  std::optional<NotifRow> stored(std::string_view id) {
    return must(must(mail::NotifStore::open(home)).get(id));
  }

  home::testing::TestHome home;
  const NodeId peer = must(NodeId::parse(std::string(64, 'b')));
};

TEST_F(NotifFeedTest, SurfacesOnceWhatIsNewAndTakesDismissals) {
  const home::Perch bob = home.make_perch("bob");
  // Stored beforehand and undismissed, so the dismissed copy in the batch updates a known row and
  // does not insert one.
  must(must(mail::NotifStore::open(home)).merge_row(row("held", "home")));
  // The result is 5 although two rows are turned away, because it counts the records judged and
  // not those merged.
  EXPECT_EQ(apply({row("new", "home"), row("gone-by", "home", true), row("held", "home", true),
                   row("theirs", "work"), row("far", "gone")}),
            5);
  // Of the three rows for home, only this one is both new and undismissed, so it alone is surfaced
  // to bob.
  EXPECT_THAT(stored("new")->seen, ElementsAre("bob"));
  EXPECT_THAT(stored("gone-by")->seen, IsEmpty());
  EXPECT_TRUE(stored("held")->dismissed);
  EXPECT_THAT(stored("held")->seen, IsEmpty());
  EXPECT_FALSE(stored("theirs"));
  EXPECT_FALSE(stored("far"));
  EXPECT_THAT(spooled(bob), SizeIs(1));

  // The same row again is judged but no longer inserted, so bob's spool stays at one.
  EXPECT_EQ(apply({row("new", "home")}), 1);
  EXPECT_THAT(spooled(bob), SizeIs(1));
}

TEST_F(NotifFeedTest, ServesAStreamToItsEnd) {
  ipc::testing::FakeBroker broker;
  ipc::BrokerClient client = broker.connect();
  // The line that is not JSON is passed over without ending the stream: the row after it still
  // counts, which makes 2.
  const std::string feed =
      peer::encode_line<mail::NotifRecord>(mail::NotifRecord::Row{row("a", "home")}) +
      "not json\n" + peer::encode_line<mail::NotifRecord>(mail::NotifRecord::Row{row("b", "work")});
  broker.send(ipc::NetStreamData{5, 0, feed});
  broker.send(ipc::NetStreamEof{5, 1});
  dispatch::InboundStream stream{client, 5, peer, 0};
  EXPECT_EQ(must(serve_notif_feed(home, stream)), "notif feed: 2 record(s)");
  EXPECT_TRUE(stored("a"));
}

// The database's two files as a minute after their last write, so that the next look at them may
// tell of no change.
void settle(const Home& home) {
  // Leaves the access time alone and sets the time of change 60 seconds back, far beyond the two
  // seconds that a kept feed needs.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = ::time(nullptr) - 60}};
  for (const char* suffix : {"", "-wal"}) {
    ::utimensat(AT_FDCWD, (home.notifs_file().native() + suffix).c_str(), times, 0);
  }
}

// A kept feed must never hide a change: a row merged in the same tick of the file system's clock
// as the read that kept the feed, one merged after a read of a database long unchanged, and a
// dismissal, each goes out with the next push.
TEST_F(NotifFeedTest, AKeptFeedIsReadAgainOnceTheDatabaseChanges) {
  KeptNotifFeeds feeds;
  auto store = must(mail::NotifStore::open(home));
  EXPECT_EQ(must(feeds.feed_of(home, "home")), "");

  // Follows the read above at once. That look lies within two seconds of the last write, so its
  // empty feed may not be reused even if the files seem the same.
  must(store.merge_row(row("at-once", "home")));
  EXPECT_THAT(must(feeds.feed_of(home, "home")), HasSubstr(R"("notif_id":"at-once")"));

  settle(home);
  // The times have moved, so this reads again and keeps the feed with a settled look; the next
  // call may answer from it and must give the same text.
  const std::string settled = must(feeds.feed_of(home, "home"));
  EXPECT_EQ(must(feeds.feed_of(home, "home")), settled);
  // This write changes the files from how the kept look saw them, which alone must cause a new
  // read.
  must(store.merge_row(row("later", "home")));
  EXPECT_THAT(must(feeds.feed_of(home, "home")), HasSubstr(R"("notif_id":"later")"));

  // Settles and reads once more, so that the dismissal too is tested against a feed that could be
  // reused.
  settle(home);
  must(feeds.feed_of(home, "home"));
  must(store.dismiss("later"));
  EXPECT_THAT(must(feeds.feed_of(home, "home")),
              HasSubstr(R"("notif_id":"later","subnet":"home","kind":"consent","from_id":"ann",)"
                        R"("body":"hello","created_ms":1,"dismissed":true)"));
  // Each subnet has a feed of its own.
  EXPECT_EQ(must(feeds.feed_of(home, "work")), "");
}

}  // namespace
}  // namespace kiv::replication
