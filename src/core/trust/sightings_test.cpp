/*
 * Tests the lists of recent outbound messages and of contacts: when a row is replaced, when it is
 * too old, and which one goes when the list is full.
 */
#include <gmock/gmock.h>

#include "core/home/testing/test_home.h"
#include "core/trust/contacts.h"
#include "core/trust/recent_outbound.h"

namespace kiv::trust {
namespace {

TEST(RecentOutbound, MakesAReplyOfWhatThatNodeSendsWithinFifteenMinutes) {
  const home::testing::TestHome home;
  const Path file = home.dir.write("identity/trust/recent-outbound.json", "damaged");
  note_outbound(home, "bob", "n1", 500);
  note_outbound(home, "bob", "n1", 1000);
  EXPECT_EQ(home.dir.read(file), R"({"rows":[{"endpoint":"bob","node":"n1","ts_ms":1000}]})");

  // The note kept is from 1000 and fifteen minutes are 900'000 ms, so 901'000 is the last moment
  // that counts. A time before the note counts too.
  EXPECT_TRUE(classify_inbound(home, "bob", "n1", 0));
  EXPECT_TRUE(classify_inbound(home, "bob", "n1", 901'000));
  EXPECT_FALSE(classify_inbound(home, "bob", "n1", 901'001));
  EXPECT_FALSE(classify_inbound(home, "bob", "n2", 1000));
  EXPECT_FALSE(classify_inbound(home, "amy", "n1", 1000));
}

TEST(Contacts, HaveARowForEachDirectionForFourteenDays) {
  const home::testing::TestHome home;
  note_contact(home, ContactDirection::inbound, "amy", "n1", 0);
  note_contact(home, ContactDirection::outbound, "amy", "n1", 1'209'600'000);
  EXPECT_EQ(ContactLedger::load(home).rows.size(), 2U);
  // Fourteen days are 1'209'600'000 ms. At exactly that age the inbound row was still kept; one
  // millisecond more drops it.
  note_contact(home, ContactDirection::outbound, "amy", "n1", 1'209'600'001);
  EXPECT_EQ(home.dir.read("identity/trust/contacts.json"),
            R"({"rows":[{"direction":"outbound","endpoint":"amy","node":"n1",)"
            R"("last_seen_ms":1209600001}]})");
}

TEST(Contacts, TheLeastRecentlySeenMakesRoom) {
  ContactLedger ledger;
  for (std::uint64_t i = 0; i < 512; ++i) {
    ledger.record({.endpoint = std::to_string(i), .last_seen_ms = i});
  }
  ledger.record({.endpoint = "0", .last_seen_ms = 700});
  // This would make 513 rows, so "1" goes as the oldest: "0" was seen again at 700 and now sorts
  // last, after "new" at 600.
  ledger.record({.endpoint = "new", .last_seen_ms = 600});
  EXPECT_EQ(ledger.rows.size(), 512U);
  EXPECT_EQ(ledger.rows.front().endpoint, "2");
  EXPECT_EQ(ledger.rows.back().endpoint, "0");
}

}  // namespace
}  // namespace kiv::trust
