/*
 * Exercises the notification store on a real database in a test home. Rows with chosen ids and
 * times go in through merge_row, while produce is called where its numbering or its replacement of
 * older notices is at stake. Results are read back through the store's own queries, in places as
 * one string of ids that shows the order too.
 */
#include "core/mail/notif_store.h"

#include "base/json/json.h"
#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::mail {
namespace {

using home::testing::TestHome;
using os::testing::must;

std::string ids(const Result<std::vector<NotifRow>>& rows) {
  std::string text;
  for (const NotifRow& row : must(rows)) text += row.notif_id + ' ';
  return text;
}

class Notifs : public testing::Test {
 protected:
  NotifRow put(std::string id, Notice notice = {.subnet = "lab"}, std::uint64_t created_ms = 0) {
    const NotifRow row{std::move(notice), std::move(id), created_ms};
    // Expecting an insert here catches a test that uses one id twice.
    EXPECT_EQ(must(store.merge_row(row)), MergeOutcome::inserted);
    return row;
  }

  const TestHome home;
  NotifStore store = must(NotifStore::open(home));
  const trust::EpochSource epochs = trust::EpochSource::load(home);
};

TEST_F(Notifs, KeepEveryMemberInTheDatabaseAndOnTheWire) {
  // The forms are compared as text after a trip through the database, so the key order and the
  // leaving out of unset members are checked too.
  const std::string_view forms[] = {
      R"({"notif_id":"n:1","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":1,)"
      R"("dismissed":false,"seen":[],"last_surfaced_ms":0})",
      R"({"notif_id":"n:2","subnet":"s","kind":"k","from_id":"f","to_id":"t","body":"b",)"
      R"("created_ms":1,"dismissed":true,"seen":["a","b"],"last_surfaced_ms":2,"scope":"node",)"
      R"("coalesce_key":"o:k","expires_ms":3})",
  };
  for (const std::string_view form : forms) {
    const auto row = must(json::read<NotifRow>(form));
    must(store.merge_row(row));
    EXPECT_EQ(json::write(must(store.get(row.notif_id))), form);
  }
}

TEST(NotifStore, WidensAnOlderTable) {
  const TestHome home;
  must(os::create_directories(home.identity_dir()));
  auto older = must(sqlite::Database::open(home.notifs_file()));
  must(older.execute(
      "CREATE TABLE notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, "
      "last_surfaced_ms)"));
  // The 2 reads back as true and the junk as an empty seen set; the columns missing here are added
  // when the store opens.
  must(older.execute("INSERT INTO notifs VALUES ('n:1', 's', 'k', 'f', 'b', 1, 2, 'junk', 3)"));
  EXPECT_EQ(must(must(NotifStore::open(home)).get("n:1")),
            (NotifRow{{"s", "k", "f", std::nullopt, "b"}, "n:1", 1, true, {}, 3}));
}

TEST_F(Notifs, ReplaceOnlyTheirOwnKind) {
  // These get the ids n:1 to n:6. The first is then produced again as n:7 and dismisses n:1 alone,
  // because each of the others differs in its kind, scope, key or subnet.
  const Notice notices[] = {
      {.subnet = "lab", .kind = "a", .coalesce_key = "o::"},
      {.subnet = "lab", .kind = "b", .coalesce_key = "o::"},
      {.subnet = "lab", .kind = "a", .scope = NotifScope::node, .coalesce_key = "o::"},
      {.subnet = "lab", .kind = "a", .coalesce_key = "o:other"},
      {.subnet = "lab", .kind = "a"},
      {.subnet = "shop", .kind = "a", .coalesce_key = "o::"},
  };
  for (const Notice& notice : notices) must(store.produce("n", epochs, notice, home.clock));
  EXPECT_EQ(must(store.produce("n", epochs, notices[0], home.clock)),
            (NotifRow{notices[0], "n:7", home.clock.now_ms()}));
  EXPECT_EQ(ids(store.undismissed("lab")), "n:2 n:3 n:4 n:5 n:7 ");
  EXPECT_EQ(ids(store.undismissed("shop")), "n:6 ");
}

TEST_F(Notifs, ThatFailLeaveTheOthersAsTheyWere) {
  for (const char* key : {"update", "a:", ":b"}) {
    EXPECT_THAT(store.produce("n", epochs, {.coalesce_key = key}),
                os::testing::FailsWith(ErrorKind::invalid_input));
  }
  // No epoch was drawn, so the next notice gets n:1, the id that is taken on purpose below.
  EXPECT_EQ(epochs.current(), 0);

  const NotifRow taken = put("n:1", {.subnet = "lab", .coalesce_key = "o:k"});
  // The stored row has the same key and is dismissed before the insert fails on its id. It comes
  // out unchanged only because the transaction is undone.
  EXPECT_FALSE(store.produce("n", epochs, taken));
  EXPECT_EQ(must(store.get("n:1")), taken);
}

TEST_F(Notifs, AreDismissedOnlyWhereAsked) {
  // Created at 1, it comes last in the lists below; its kind keeps it from being dismissed with
  // the update notices.
  put("plain", {.subnet = "lab", .kind = "knock", .from_id = "kiv-update"}, 1);
  put("keyed", {.subnet = "lab", .coalesce_key = "o:k"});
  put("due", {.subnet = "lab", .expires_ms = 5});
  put("far", {.subnet = "lab", .expires_ms = UINT64_MAX});
  put("update", {.subnet = "lab", .kind = "rollback", .from_id = "kiv-update"});
  // The key and the expiry match those of other rows, but the subnet does not, so this one is
  // still there to be dismissed at the end.
  put("other", {.subnet = "shop", .kind = "consent", .coalesce_key = "o:k", .expires_ms = 5});

  EXPECT_EQ(must(store.expire_due("lab", 4)), 0);
  EXPECT_EQ(must(store.expire_due("lab", 5)), 1);
  EXPECT_EQ(must(store.dismiss_by_coalesce_key("lab", "o:k")), 1);
  EXPECT_EQ(must(store.dismiss_stale_update_rows()), 1);
  EXPECT_EQ(ids(store.undismissed("lab")), "far plain ");
  EXPECT_EQ(ids(store.list("lab")), "due far keyed update plain ");
  EXPECT_TRUE(must(store.dismiss("other")));
  EXPECT_FALSE(must(store.dismiss("other")));
}

TEST_F(Notifs, RememberWhoSawThemAndWhen) {
  put("n:1");
  EXPECT_TRUE(must(store.touch_surfaced("n:1", 9)));
  EXPECT_FALSE(must(store.touch_surfaced("n:1", 8)));
  EXPECT_TRUE(must(store.mark_seen("n:1", "bob")));
  EXPECT_FALSE(must(store.mark_seen("n:1", "bob")));
  // An unknown id gives false rather than an error.
  EXPECT_FALSE(must(store.mark_seen("n:2", "bob")));
  EXPECT_EQ(must(store.get("n:1"))->last_surfaced_ms, 9);
}

TEST_F(Notifs, OnlyMoveForwardInAMerge) {
  const NotifRow first = put("n:1");
  must(store.mark_seen("n:1", "alice"));
  const NotifRow later{{.subnet = "lab", .body = "other"}, "n:1", 0, true, {"bob"}, UINT64_MAX};
  EXPECT_EQ(must(store.merge_row(later)), MergeOutcome::updated);
  // The same row brings nothing new, although its stamp is above the stored INT64_MAX.
  EXPECT_EQ(must(store.merge_row(later)), MergeOutcome::unchanged);
  // An undismissed copy does not bring the notice back.
  EXPECT_EQ(must(store.merge_row(first)), MergeOutcome::unchanged);
  EXPECT_EQ(must(store.get("n:1")),
            (NotifRow{{.subnet = "lab"}, "n:1", 0, true, {"alice", "bob"}, INT64_MAX}));
}

TEST_F(Notifs, AreOutOfReachOfAPeerThatDoesNotShareThem) {
  // The first row is in the peer's subnet but belongs to the node, and the second is in another
  // subnet. Knowing the id changes neither.
  for (const NotifRow& row :
       {put("n:1", {.subnet = "lab", .scope = NotifScope::node}), put("n:2", {.subnet = "shop"})}) {
    const NotifRow guessed{{.subnet = "lab"}, row.notif_id, 0, true, {"bob"}, 9};
    EXPECT_EQ(must(store.merge_row(guessed)), MergeOutcome::unchanged);
    EXPECT_EQ(must(store.get(row.notif_id)), row);
  }
}

}  // namespace
}  // namespace kiv::mail
