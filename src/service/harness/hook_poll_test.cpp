/*
 * Runs the polls against a test home with one perch, `bob`, and checks which spooled messages are
 * shown, which stay behind and which leave a trace in the I/O log.
 */
#include "service/harness/hook_poll.h"

#include "base/os/testing/forked.h"
#include "core/home/info_updates.h"
#include "core/home/testing/test_home.h"
#include "core/mail/io_log.h"
#include "core/mail/notif_store.h"
#include "core/mail/testing/spooled.h"
#include "core/protocol/event.h"
#include "service/harness/turn_state.h"

namespace kiv::harness {
namespace {

using home::testing::TestHome;
using mail::testing::Bodies;
using mail::testing::spooled;
using os::testing::must;

class HookPoll : public testing::Test {
 protected:
  std::size_t poll(const PollOptions& options = {}) const {
    std::size_t shown = 0;
    must(poll_endpoint(home, "bob"_id, options, [&](std::string_view) -> Result<> {
      ++shown;
      return {};
    }));
    return shown;
  }

  TestHome home;
  home::Perch perch = home.make_perch("bob");
};

TEST_F(HookPoll, DeferredMessagesComeOnlyWhenAskedForAndAwake) {
  must(home::spool_message(perch, "ann", "later", {.window = home::DeliveryWindow::active_only}));
  must(home::spool_message(perch, "ann", "idle", {home::DeliveryWindow::idle_only}));
  // Neither window is open to a plain poll, so both messages stay.
  EXPECT_EQ(poll(), 0);
  must(home::set_rest_state(perch, home::RestState::dormant, 1));
  EXPECT_EQ(poll({.include_deferred = true}), 0);
  must(home::set_rest_state(perch, home::RestState::active, {}));
  EXPECT_EQ(poll({.include_deferred = true}), 1);
  // The idle-only message stays even after a poll that asks for deferred ones.
  EXPECT_EQ(spooled(perch), Bodies{"idle"});
}

TEST_F(HookPoll, LeavesAMomentThatTheAdapterServesOtherwise) {
  // The table names the relay for the idle moment alone, so the same options let the hook deliver
  // once `bob` is busy.
  const PollOptions options{.inject = adapter::Inject{.idle = {adapter::InjectMethod::relay}}};
  must(home::spool_message(perch, "ann", "hi"));
  must(mark_idle(home, "bob"_id));
  EXPECT_EQ(poll(options), 0);
  mark_busy(home, "bob"_id);
  EXPECT_EQ(poll(options), 1);
}

TEST_F(HookPoll, ADismissedNoticeIsNeitherShownNorPublished) {
  must(must(mail::NotifStore::open(home)).merge_row({{}, "old", 0, true}));
  must(home::spool_message(perch, "ann",
                           protocol::compose_typed_event("notify", {{"notif_id", "old"}}, "")));
  EXPECT_EQ(poll(), 0);
  // The notice is gone from the spool too: it was claimed and then dropped, not put back.
  EXPECT_EQ(spooled(perch), Bodies{});
  EXPECT_EQ(mail::iolog::last_seq_at(perch), 0);
}

TEST_F(HookPoll, WhatCannotBeShownWaitsForTheNextPoll) {
  for (const char* body : {"1", "2", "3"}) must(home::spool_message(perch, "ann", body));
  EXPECT_FALSE(poll_endpoint(home, "bob"_id, {}, [](std::string_view event) -> Result<> {
    // The body stands between tags in the rendered event, so `>2<` picks out the second message.
    if (event.contains(">2<")) return fail("closed");
    return {};
  }));
  EXPECT_EQ(spooled(perch), (Bodies{"2", "3"}));
  // Just the first message was published, which shows that the I/O event depends on a successful
  // show.
  EXPECT_EQ(mail::iolog::last_seq_at(perch), 1);
}

TEST_F(HookPoll, ABrokenSpoolIsAnEmptyPollWithAWarning) {
  // Writing a file below `spool.db` makes that path a directory, which cannot be opened as the
  // spool's file.
  home.dir.write("fenery/bob/spool.db/in-the-way", "");
  const auto run = os::testing::run_forked([&] {
    EXPECT_EQ(poll(), 0);
    // An empty callback would throw if it were called, so this also checks that nothing is shown.
    must(poll_worker(home, "bob"_id, {}));
  });
  EXPECT_EQ(run.status, 0) << run.out;
  // One warning line from each of the two polls.
  EXPECT_THAT(run.err, testing::MatchesRegex("(POLL_WARN:bob: [^\n]+\n){2}"));
}

}  // namespace
}  // namespace kiv::harness
