/*
 * Checks which spooled messages survive a drain and which diagnostic lines come out. The filter
 * runs in a forked child, so that its error stream can be compared as text; the rows and messages
 * are set up beforehand.
 */
#include "core/mail/notif_gate.h"

#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/text/split.h"
#include "core/home/testing/test_home.h"
#include "core/mail/notif_store.h"
#include "core/protocol/event.h"

namespace kiv::mail {
namespace {

using home::SpooledMsg;
using home::testing::TestHome;
using os::testing::must;

constexpr std::string_view stale = "NOTIF_DRAIN_DROPPED_STALE: a spooled notify outlived its row\n";

SpooledMsg about(std::string notif_id, std::string_view type = "notify") {
  return {.body = protocol::compose_typed_event(type, {{"notif_id", std::move(notif_id)}}, "hi")};
}

// Gives the diagnostic lines.
std::string expect_kept(const TestHome& home, const std::vector<SpooledMsg>& drained,
                        const std::vector<SpooledMsg>& kept) {
  const auto run = os::testing::run_forked(
      [&] { EXPECT_EQ(retain_deliverable(home, drained, home.clock), kept); });
  // A failed expectation in the child reaches the parent only through the exit status and the
  // captured output.
  EXPECT_EQ(run.status, 0) << run.out;
  return run.err;
}

TEST(NotifGate, DropsStaleNoticesAndSecondCopies) {
  const TestHome home;
  const std::uint64_t now = home.clock.now_ms();
  // A notice is expired from the very millisecond of expires_ms. The test clock must stand still
  // for now + 1 to count as live.
  for (const NotifRow& row :
       {NotifRow{{.expires_ms = now + 1}, "live"}, NotifRow{{.expires_ms = now}, "expired"},
        NotifRow{{}, "dismissed", 0, true}}) {
    must(must(NotifStore::open(home)).merge_row(row));
  }
  const SpooledMsg nameless{.body = protocol::compose_typed_event("notify", {}, "hi")};
  // Of the seven messages the second live one is a copy, and expired, dismissed and unknown give
  // the three stale lines. The msg event about unknown stays, since only notify events are judged.
  EXPECT_EQ(
      expect_kept(home,
                  {about("live"), about("live"), about("expired"), nameless, about("dismissed"),
                   about("unknown"), about("unknown", "msg")},
                  {about("live"), nameless, about("unknown", "msg")}),
      "NOTIF_DRAIN_DEDUPED: a second copy of one notif in this drain\n" + text::repeat(stale, 3));
}

TEST(NotifGate, NeedsTheStoreOnlyForNotices) {
  const TestHome home;
  const SpooledMsg plain{.body = "hi"};
  EXPECT_EQ(expect_kept(home, {plain}, {plain}), "");
  // An opened store would have left its directory here.
  EXPECT_THAT(home.dir.names(), testing::IsEmpty());
}

TEST(NotifGate, DeliversWhatABrokenStoreCannotJudge) {
  const TestHome home;
  // With a file in this place the directory cannot be made, so the store fails to open.
  home.dir.write("identity", "a file in the directory's place");
  EXPECT_EQ(expect_kept(home, {about("live")}, {about("live")}), "");
}

}  // namespace
}  // namespace kiv::mail
