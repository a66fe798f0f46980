/*
 * Checks which rows the feed lets out, their exact text, and that the decoder gives back the row
 * that went in.
 */
#include "core/mail/notif_feed.h"

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/peer/ndjson.h"

namespace kiv::mail {
namespace {

using os::testing::must;

TEST(NotifFeed, CarriesTheSubnetsRowsButNotTheNodesOwn) {
  const home::testing::TestHome home;
  auto store = must(NotifStore::open(home));
  const NotifRow shared{
      {.subnet = "lab", .kind = "agent", .body = "a\nb"}, "n:1", 5, true, {"bob"}};
  for (const NotifRow& row : {shared, NotifRow{{.subnet = "lab", .scope = NotifScope::node}, "n:2"},
                              NotifRow{{.subnet = "other"}, "n:3"}}) {
    must(store.merge_row(row));
  }

  const std::string feed = must(emit_notif_feed(store, "lab"));
  // The line break in the body stays escaped, so the record is one line; unset members and the
  // default scope are left out.
  EXPECT_EQ(feed,
            R"({"kind":"row","row":{"notif_id":"n:1","subnet":"lab","kind":"agent","from_id":"",)"
            R"("body":"a\nb","created_ms":5,"dismissed":true,"seen":["bob"],"last_surfaced_ms":0}})"
            "\n");
  // The first line lacks its row; the decoder skips it and goes on to the next.
  const auto records = peer::NdjsonDecoder<NotifRecord>().push("{\"kind\":\"row\"}\n" + feed);
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(std::get<NotifRecord::Row>(records[0]).row, shared);
}

}  // namespace
}  // namespace kiv::mail
