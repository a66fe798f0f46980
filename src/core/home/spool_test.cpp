#include "core/home/spool.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/wait_bound.h"
#include "base/sqlite/database.h"
#include "base/text/split.h"
#include "core/home/perch.h"
#include "core/home/session_process.h"
#include "core/home/settling_spool.h"
#include "core/home/spool_schema.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using namespace std::chrono_literals;
using namespace os::testing;
using namespace ::testing;
using Texts = std::vector<std::string>;
using Text = std::optional<std::string>;
using Number = std::optional<std::int64_t>;

template <class Message>
Texts bodies(const Result<std::vector<Message>>& messages) {
  Texts all;
  for (const Message& message : must(messages)) all.push_back(message.body);
  return all;
}

class Spool : public Test {
 protected:
  void put(std::string_view body, const SpoolOptions& options = {}) {
    must(spool_message(perch, "alice", body, options));
  }
  void sql(std::string_view statement) { must(must(open_spool(perch)).execute(statement)); }
  Texts drain() { return bodies(claim(perch, ClaimWindows::all_but_active_only, audit)); }
  Texts waiting() { return bodies(peek_all(perch)); }
  // A holder killed with the first message that waits marked as going in, and the next claimed.
  void kill_a_holder_typing_one_of_two() {
    const ForkedRun killed = run_forked([&] {
      SettlingSpool dying(perch);
      const auto marked = must(claim_next_held(perch, audit));
      must(dying.mark_in_doubt(marked->id));
      must(claim_next_held(perch, audit, marked->id));
      std::raise(SIGKILL);
    });
    EXPECT_EQ(killed.status, 128 + SIGKILL);
  }

  testing::TestHome home;
  const home::Perch perch = home.perch("bob");
  const TakerAudit audit{TakerLeg::hook_poll};
};

TEST_F(Spool, EachDrainTakesItsWindowsOnce) {
  const std::pair<std::function<Result<std::vector<SpooledMsg>>()>, Texts> cases[] = {
      {[&] { return claim(perch, ClaimWindows::all_but_active_only, audit); }, {"any", "idle"}},
      // What an endpoint that falls idle is offered, one message at a time.
      {[&]() -> Result<std::vector<SpooledMsg>> {
         std::vector<SpooledMsg> held;
         while (auto next = KIV_TRY(claim_next_held(perch, audit))) held.push_back(*next);
         return held;
       },
       {"any", "idle"}},
      {[&] { return claim(perch, ClaimWindows::anytime_only, audit); }, {"any"}},
      {[&] { return claim_held(perch, ClaimWindows::all_but_idle_only, audit); },
       {"active", "any"}},
  };
  for (const auto& [take, expected] : cases) {
    must(spool_message(perch, "alice", "active", {.window = DeliveryWindow::active_only}));
    must(spool_message(perch, "alice", "any"));
    put("idle", {.window = DeliveryWindow::idle_only});
    EXPECT_EQ(pending_count(perch), 3);
    EXPECT_EQ(pending_count_non_deferred(perch), 2);

    EXPECT_EQ(bodies(take()), expected);
    EXPECT_THAT(bodies(take()), IsEmpty());
    for (const std::string& body : waiting()) EXPECT_EQ(must(claim_oldest(perch))->body, body);
    EXPECT_EQ(must(claim_oldest(perch)), std::nullopt);
  }
}

TEST_F(Spool, AClaimIsAuditedAndCanBeTakenBack) {
  must(release_claims(perch, {}));
  must(mark_delivered(perch, {}));
  EXPECT_FALSE(os::exists(perch.dir()));

  for (const auto* body : {"kept", "returned", "marked"}) put(body);
  must(mark_delivered(perch, std::vector<SpoolId>{3}));
  const auto taken = must(
      claim(perch, ClaimWindows::all_but_active_only, {TakerLeg::relay_backlog, "s1", 42, 1700}));
  must(release_claims(perch, std::vector<SpoolId>{2, 99}));
  // A claim gives its messages as their rows now stand.
  EXPECT_EQ(taken.front(), must(audit_rows(perch)).front());

  const auto taker = [](const SpooledMsg& message) {
    return std::tuple(message.id, message.delivered, message.taken_leg, message.taken_sid,
                      message.taken_pid, message.taken_at_ms);
  };
  using Taker = std::tuple<SpoolId, bool, Text, Text, Number, Number>;
  EXPECT_THAT(must(audit_rows(perch)),
              ElementsAre(ResultOf(taker, Taker{1, true, "relay-backlog", "s1", 42, 1700}),
                          ResultOf(taker, Taker{2, false, {}, {}, {}, {}}),
                          ResultOf(taker, Taker{3, true, {}, {}, {}, {}})));
  EXPECT_THAT(drain(), ElementsAre("returned"));
}

TEST_F(Spool, OnlyWaitingMessagesAreRewrittenOrDeleted) {
  put("delivered", {.ephemeral = true});
  drain();
  put("fleeting", {.ephemeral = true});
  put("deferred", {.window = DeliveryWindow::active_only, .ephemeral = true});
  must(spool_message(perch, "carol", "old"));

  EXPECT_EQ(rewrite_body(perch, 1, "new"), false);
  EXPECT_EQ(rewrite_body(perch, 4, "new"), true);
  EXPECT_EQ(evaporate_ephemeral_non_deferred(perch), 1);
  EXPECT_THAT(waiting(), ElementsAre("deferred", "new"));
  EXPECT_EQ(drop_undelivered_from(perch, "alice"), 1);
  EXPECT_THAT(waiting(), ElementsAre("new"));
  EXPECT_THAT(must(audit_rows(perch)), SizeIs(2));
}

TEST_F(Spool, FindsAMessageByItsShortId) {
  EXPECT_EQ(must(read_identified(perch, "x1")), std::nullopt);
  EXPECT_EQ(identity_census(perch), IdentityCensus{});
  EXPECT_FALSE(os::exists(perch.dir()));

  const std::string event = R"(<EVENT type="msg" msg-id="x1" reply-to="y2">hi</EVENT>)";
  put(R"(plain msg-id="x1")");
  put(R"(<EVENT type="msg">no id</EVENT>)");
  put(event);
  drain();
  const auto found = must(read_identified(perch, "x1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(std::tie(found->short_id, found->from_id, found->body, found->reply_to),
            std::tuple(Text("x1"), "alice", event, Text("y2")));
  EXPECT_GT(found->created_at, 0);
  EXPECT_TRUE(found->delivered);
  EXPECT_EQ(must(read_identified(perch, "y2")), std::nullopt);
  EXPECT_EQ(identity_census(perch), (IdentityCensus{3, 1}));
}

TEST_F(Spool, AnOperationIsRememberedOnlyWithItsMessage) {
  EXPECT_THAT(spool_wan_message(perch, "far", "\xff", "op1"), FailsWith(ErrorKind::invalid_input));
  EXPECT_EQ(wan_seen(perch, "op1"), false);
  EXPECT_FALSE(os::exists(has_messages_file(perch)));

  EXPECT_EQ(spool_wan_message(perch, "far", "first", "op1"), true);
  EXPECT_TRUE(os::exists(has_messages_file(perch)));
  EXPECT_EQ(spool_wan_message(perch, "far", "again", "op1"), false);
  EXPECT_EQ(wan_seen(perch, "op1"), true);
  EXPECT_EQ(wan_mark_seen(perch, "op2"), true);
  EXPECT_EQ(wan_mark_seen(perch, "op2"), false);
  EXPECT_EQ(spool_wan_message(perch, "far", "delivered live", "op2"), false);
  EXPECT_THAT(drain(), ElementsAre("first"));
}

TEST_F(Spool, UpgradesAnOldFileAndHonoursItsLifetimes) {
  must(os::create_directories(perch.dir()));
  auto old = must(sqlite::Database::open(perch.spool_db()));
  must(
      old.execute("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id, body, "
                  "created_at, ttl_seconds, deferred NOT NULL DEFAULT 0)"));
  must(
      old.execute("INSERT INTO messages VALUES (1, 'a', 'brief', 100, 10, 0), "
                  "(2, 'a', 'longer', 100, 20, 0), (3, 'a', 'lasting', 100, 0, 0)"));

  home.clock.set_ms(110'999);
  EXPECT_EQ(pending_count(perch, home.clock), 3);
  EXPECT_THAT(bodies(peek_all(perch, home.clock)), SizeIs(3));
  home.clock.set_ms(111'000);
  EXPECT_EQ(pending_count(perch, home.clock), 2);
  EXPECT_THAT(bodies(peek_all(perch, home.clock)), ElementsAre("longer", "lasting"));
  EXPECT_THAT(drain(), ElementsAre("lasting"));
  EXPECT_EQ(old.value<std::string>("SELECT group_concat(name, ' ') "
                                   "FROM pragma_table_info('messages') WHERE cid > 4"),
            "deferred delivered window channel ephemeral short_id reply_to taken_leg taken_sid "
            "taken_pid taken_at_ms held_pid held_started_at in_doubt");
}

// Each spool is given a number of its own as it is made, by which its rows are told from those of
// one made again in its place; one that an earlier version made, with none, is given it as it is
// next opened, and keeps it, with its rows as they were.
TEST_F(Spool, ASpoolIsGivenANumberOfItsOwnOnceEvenWhereAnEarlierVersionMadeIt) {
  const auto number = [&] {
    return must(must(sqlite::Database::open(perch.spool_db()))
                    .value<std::int32_t>("PRAGMA application_id"));
  };
  put("one");
  sql("PRAGMA application_id = 0");
  ASSERT_EQ(number(), 0);
  EXPECT_EQ(waiting(), Texts{"one"});
  const std::int32_t given = number();
  EXPECT_NE(given, 0);
  put("two");
  EXPECT_EQ(waiting(), (Texts{"one", "two"}));
  EXPECT_EQ(number(), given);

  must(remove_spool(perch));
  put("three");
  EXPECT_NE(number(), 0);
  EXPECT_NE(number(), given);
}

TEST_F(Spool, ADamagedRowStaysAndHidesNothing) {
  sql("INSERT INTO messages (from_id, body, created_at) VALUES ('a', x'00', 1)");
  sql("INSERT INTO messages (from_id, body, created_at) VALUES ('a', CAST(x'ff' AS TEXT), 1)");
  put("first");
  put("second");
  EXPECT_THAT(must(claim_oldest(perch)),
              Optional(AllOf(Field(&SpooledMsg::id, 3), Field(&SpooledMsg::body, "first"))));
  EXPECT_THAT(drain(), ElementsAre("second"));
  EXPECT_EQ(pending_count(perch), 2);
}

TEST_F(Spool, AClaimThatFailsHalfwayTakesNothing) {
  put("one");
  put("two");
  sql("CREATE TRIGGER stop BEFORE UPDATE ON messages WHEN old.id = 2 "
      "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  EXPECT_FALSE(claim(perch, ClaimWindows::all_but_active_only, audit));
  EXPECT_FALSE(mark_delivered(perch, std::vector<SpoolId>{1, 2}));
  EXPECT_THAT(waiting(), ElementsAre("one", "two"));
}

TEST_F(Spool, LookingForMailNeedsNoWriteLock) {
  const ScopedEnv impatient("KIV_REGISTRY_BUSY_TIMEOUT_MS", "1");
  put("not for a listener", {.window = DeliveryWindow::active_only});
  auto writer = must(open_spool(perch));
  must(writer.execute("BEGIN IMMEDIATE"));

  EXPECT_THAT(drain(), IsEmpty());
  EXPECT_THAT(waiting(), SizeIs(1));
  EXPECT_EQ(pending_count(perch), 1);
  EXPECT_THAT(spool_message(perch, "alice", "hi"), FailsWith(ErrorKind::would_block));
}

// A listener that watches the perch is told of every insert, and one that takes the hint away
// finds it made again by the next.
TEST_F(Spool, EachInsertLeavesAHintThatAWatcherSees) {
  must(os::create_directories(perch.dir()));
  const os::Fd watch = os::owned(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)).value();
  ASSERT_GE(::inotify_add_watch(watch.get(), perch.dir().c_str(), IN_CLOSE_WRITE | IN_DELETE), 0);
  const auto hints = [&] {
    int count = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch.get(), events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        count += (event->mask & IN_CLOSE_WRITE) != 0 && event->len != 0 &&
                 std::string_view(event->name) == ".has-messages";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  };
  put("one");
  put("two");
  EXPECT_EQ(hints(), 2);
  must(os::remove_file(has_messages_file(perch)));
  EXPECT_FALSE(os::exists(has_messages_file(perch)));
  must(spool_bounded(perch, "alice", "three", 5));
  EXPECT_TRUE(os::exists(has_messages_file(perch)));
  EXPECT_EQ(hints(), 1);
  EXPECT_THAT(drain(), ElementsAre("one", "two", "three"));
}

TEST_F(Spool, AHintThatCannotBeWrittenIsReportedOnce) {
  must(os::create_directories(has_messages_file(perch)));
  const ForkedRun run = run_forked([&] {
    put("one");
    put("two");
  });
  EXPECT_THAT(text::lines(run.err),
              ElementsAre(StartsWith(fmt::format("SPOOL_SENTINEL_CREATE_FAIL:{}: ", perch.dir()))));
  EXPECT_THAT(drain(), ElementsAre("one", "two"));
}

// As where the daemon keeps the spool's log between uses.
TEST_F(Spool, IsRemovedWithTheLogThatItKeeps) {
  const Path file = perch.spool_db();
  const Path log = file.native() + "-wal";
  const auto run = run_forked([&] {
    sqlite::keep_logs_at_close();
    put("old");
    ASSERT_TRUE(os::exists(log));  // Each sender would otherwise make it again.
    must(remove_spool(perch));
    for (const Path& gone : {file, log, Path(file.native() + "-shm")}) {
      EXPECT_FALSE(os::exists(gone));
    }
    must(remove_spool(perch));

    put("new");
    EXPECT_THAT(drain(), ElementsAre("new"));
  });
  EXPECT_EQ(run.status, 0) << run;
}

TEST_F(Spool, ProcessesThatSendAndClaimAtOnceLoseAndRepeatNothing) {
  constexpr int processes = 6;
  constexpr int each = 25;
  // SQLite's lock is not fair, and the machine may be busy.
  const ScopedEnv patient("KIV_REGISTRY_BUSY_TIMEOUT_MS", "60000");
  const auto keep = [&](std::string_view body) {
    must(os::append_file(home / "claimed", fmt::format("{}\n", body)));
  };
  run_in_processes(processes, [&](int process) {
    for (int n = 0; n < each; ++n) {
      put(fmt::format("{}.{}", process, n));
      must(spool_wan_message(perch, "far", fmt::format("far.{}", n), std::to_string(n)));
      if (process % 2 == 0) {
        std::ranges::for_each(drain(), keep);
      } else if (const auto one = must(claim_oldest(perch))) {
        keep(one->body);
      }
    }
  });
  std::ranges::for_each(drain(), keep);

  const std::string claimed = home.dir.read("claimed");
  const auto all = text::lines(claimed);
  EXPECT_EQ(all.size(), (processes + 1) * each);
  EXPECT_EQ(std::set(all.begin(), all.end()).size(), all.size());
}

TEST_F(Spool, AProcessKilledInMidClaimLeavesItsMessagesWaiting) {
  const ForkedRun run = run_forked([&] {
    auto spool = must(open_spool(perch));
    // While this connection is open, the message is only in the write-ahead log.
    put(std::string(100'000, 'x'));
    must(spool.execute("PRAGMA cache_size = 1"));  // The claim spills into the log too.
    must(spool.execute("BEGIN IMMEDIATE"));
    must(spool.execute("UPDATE messages SET delivered = 1, taken_leg = 'psyche'"));
    std::raise(SIGKILL);
  });
  EXPECT_EQ(run.status, 128 + SIGKILL);
  EXPECT_THAT(drain(), ElementsAre(SizeIs(100'000)));
}

TEST_F(Spool, AHeldClaimIsHandedOnOnceAndWaitsAgainWhenItsHolderEnds) {
  put("one");
  put("two");
  const auto first = must(claim_next_held(perch, audit));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "one");
  EXPECT_EQ(pending_count(perch), 1);
  // Another process held a message, and was killed before it handed it over.
  const ForkedRun killed = run_forked([&] {
    must(claim_next_held(perch, audit, first->id));
    std::raise(SIGKILL);
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(pending_count(perch), 1);
  const auto again = must(claim_next_held(perch, audit, first->id));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "two");

  // Only what this process holds is settled or released; a settled claim stays delivered.
  must(settle_held(perch, std::span(&first->id, 1)));
  must(release_held(perch, std::span(&first->id, 1)));
  must(release_held(perch, std::span(&again->id, 1)));
  EXPECT_EQ(waiting(), Texts{"two"});
  // A pid that now names another process holds nothing.
  const auto started = os::process_started_at(os::own_pid()).value();
  sql(
      fmt::format("UPDATE messages SET delivered = 1, held_pid = {}, held_started_at = {} "
                  "WHERE id = 2",
                  os::own_pid(), started));
  EXPECT_EQ(pending_count(perch), 0);
  sql(fmt::format("UPDATE messages SET held_started_at = {} WHERE id = 2", started + 1));
  EXPECT_EQ(pending_count(perch), 1);
}

// A send that has waited out its time gives up on what it waits for next, but a claim that it
// gives back is kept by no one else: left held by a daemon that lives on, it would never be
// offered.
TEST_F(Spool, AClaimIsGivenBackEvenByWorkThatIsOutOfTime) {
  put("given back");
  put("withdrawn");
  const auto first = must(claim_next_held(perch, audit));
  const auto second = must(claim_next_held(perch, audit, first->id));
  const os::WaitBound bound(1ms);
  std::ignore = os::WaitBound::waiting();  // Its count has begun, and is soon over.
  std::this_thread::sleep_for(5ms);

  auto writer = must(open_spool(perch));
  must(writer.execute("BEGIN IMMEDIATE"));
  auto let_go = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    must(writer.execute("COMMIT"));
  });
  EXPECT_THAT(spool_message(perch, "alice", "late"), FailsWith(ErrorKind::would_block));
  must(release_held(perch, std::span(&first->id, 1)));
  must(withdraw_held(perch, second->id));
  let_go.get();
  EXPECT_EQ(waiting(), Texts{"given back"});
}

TEST_F(Spool, AHolderThatEndsWhileHandingAMessageOverHasItOfferedAgainMarkedInDoubt) {
  put("typed");
  put("doubted");
  put("untouched");
  const auto typed = must(claim_next_held(perch, audit));
  SettlingSpool settling(perch);
  must(settling.mark_in_doubt(typed->id));
  must(settling.settle(typed->id));
  const ForkedRun killed = run_forked([&] {
    SettlingSpool dying(perch);
    const auto doubted = must(claim_next_held(perch, audit, typed->id));
    must(dying.mark_in_doubt(doubted->id));
    // Its keys turned out not to be the last, and more followed when it was killed.
    const auto untouched = must(claim_next_held(perch, audit, doubted->id));
    must(dying.mark_in_doubt(untouched->id));
    must(dying.clear_doubt(untouched->id));
    std::raise(SIGKILL);
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);

  // It may have arrived: twice is better than never.
  EXPECT_EQ(waiting(), (Texts{"doubted", "untouched"}));
  const auto in_doubt = [&] {
    std::vector<bool> marks;
    for (const SpooledMsg& row : must(audit_rows(perch))) marks.push_back(row.in_doubt);
    return marks;
  };
  EXPECT_EQ(in_doubt(), (std::vector<bool>{false, true, false}));

  // What its next holders do, settle or release, leaves the mark on the row.
  const auto again = must(claim_next_held(perch, audit, typed->id));
  ASSERT_EQ(again->body, "doubted");
  must(release_held(perch, std::span(&again->id, 1)));
  const auto last = must(claim_next_held(perch, audit, typed->id));
  must(settling.mark_in_doubt(last->id));
  must(settling.clear_doubt(last->id));
  must(settling.settle(last->id));
  EXPECT_EQ(waiting(), Texts{"untouched"});
  EXPECT_EQ(in_doubt(), (std::vector<bool>{false, true, false}));

  // One whose keys went to a session that ended unread waits again, marked as such.
  const auto unread = must(claim_next_held(perch, audit, typed->id));
  must(settling.release_in_doubt(std::span(&unread->id, 1)));
  EXPECT_EQ(waiting(), Texts{"untouched"});
  EXPECT_EQ(in_doubt(), (std::vector<bool>{false, true, true}));
}

// A session can outlive the holder that typed into it, with its terminal open. Where its program
// took every key that was left there, what the holder had begun to hand over with its last keys is
// not offered again, and says that it may not have come; what it had not begun to is offered.
TEST_F(Spool, WhatAnEndedHolderWasHandingOverIsSettledOnceItsSessionTookEveryKey) {
  put("marked");
  put("unmarked");
  put("mine");
  SettlingSpool settling(perch);
  const auto mine = must(claim_next_held(perch, audit, 2));
  must(settling.mark_in_doubt(mine->id));
  kill_a_holder_typing_one_of_two();
  // Before anything gives back what it held.
  const auto holders =
      must(must(open_spool(perch))
               .rows<os::Pid, std::uint64_t>(
                   "SELECT DISTINCT held_pid, held_started_at FROM messages WHERE held_pid != ?1",
                   os::own_pid()));
  ASSERT_EQ(holders.size(), 1U);
  const auto [holder, started] = holders.front();
  const auto own_start = os::process_started_at(os::own_pid()).value();

  struct Case {
    os::Pid pid;
    std::uint64_t started_at;
    std::size_t settled;
  };
  for (const auto& [pid, started_at, settled] : {
           Case{os::own_pid(), own_start, 0},  // It lives, and may still be typing.
           Case{holder, started + 1, 0},       // Another process that had the number.
           Case{holder, started, 1}, Case{holder, started, 0},  // Once is all.
       }) {
    EXPECT_EQ(must(settle_taken_after_holder(perch, pid, started_at)), settled) << pid;
  }
  const Perch elsewhere = home.perch("carol");
  EXPECT_EQ(must(settle_taken_after_holder(elsewhere, holder, started)), 0U);
  EXPECT_FALSE(os::exists(elsewhere.spool_db()));

  EXPECT_EQ(waiting(), Texts{"unmarked"});
  const std::vector<SpooledMsg> rows = must(audit_rows(perch));
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_TRUE(rows[0].delivered && !rows[0].held && rows[0].in_doubt &&
              rows[0].may_not_have_arrived);
  EXPECT_FALSE(rows[1].delivered || rows[1].in_doubt || rows[1].may_not_have_arrived);
  EXPECT_TRUE(rows[2].held && !rows[2].may_not_have_arrived);
}

// What a killed daemon was handing over with its last keys stays held while the session that it
// typed into may run, whoever looks at the spool meanwhile: the start of the endpoint's next
// session judges what its terminal still holds before it is offered again.
TEST_F(Spool, WhatAKilledDaemonWasTypingStaysHeldWhileItsSessionMayRun) {
  put("marked");
  put("claimed");
  kill_a_holder_typing_one_of_two();
  const auto holders = must(
      must(open_spool(perch))
          .rows<os::Pid, std::uint64_t>("SELECT DISTINCT held_pid, held_started_at FROM messages"));
  ASSERT_EQ(holders.size(), 1U);
  const auto [held_by, held_since] = holders.front();
  const KnownProcess daemon{held_by, held_since};
  const KnownProcess running = KnownProcess::of(os::own_pid()).value();
  const std::string boot = os::boot_id().value();

  struct Case {
    const char* what;
    SessionProcess record;
    Texts waiting;
  };
  for (const auto& [what, record, offered] : {
           Case{"another daemon's", {boot, running, running, ""}, {"marked", "claimed"}},
           Case{"one that ended", {boot, {daemon.pid, 1}, daemon, ""}, {"marked", "claimed"}},
           Case{"of another boot", {"earlier", running, daemon, ""}, {"marked", "claimed"}},
           Case{"its own, running", {boot, running, daemon, ""}, {"claimed"}},
       }) {
    must(write_session_process(perch, record));
    EXPECT_EQ(waiting(), offered) << what;
    must(must(open_spool(perch))
             .execute("UPDATE messages SET delivered = 1, held_pid = ?1, held_started_at = ?2, "
                      "in_doubt = CASE id WHEN 1 THEN 1 ELSE 0 END",
                      daemon.pid, daemon.started_at));
  }
  // Then judged: what it took is settled, and nothing else is held back.
  EXPECT_EQ(must(settle_taken_after_holder(perch, daemon.pid, daemon.started_at)), 1U);
  EXPECT_EQ(waiting(), Texts{"claimed"});
}

// The look before a drain sees what a claim would find: a message that waits, and one held by a
// holder that may have ended, whose claim the drain gives back and offers again.
TEST_F(Spool, TheLookBeforeADrainFindsWhatAClaimWould) {
  EXPECT_FALSE(may_have_to_offer(perch));
  put("typed");
  EXPECT_TRUE(may_have_to_offer(perch));
  const auto typed = must(claim_next_held(perch, audit));
  EXPECT_TRUE(may_have_to_offer(perch));
  SettlingSpool settling(perch);
  must(settling.settle(typed->id));
  EXPECT_FALSE(may_have_to_offer(perch));

  put("orphaned");
  const ForkedRun killed = run_forked([&] {
    std::ignore = must(claim_next_held(perch, audit, typed->id));
    std::raise(SIGKILL);
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_TRUE(may_have_to_offer(perch));
  EXPECT_EQ(waiting(), Texts{"orphaned"});
}

// A holder that gives a message back once it may have handed it over, as a typist does whose
// translation never committed after its keys went, leaves it in doubt for good; one that it never
// marked waits as it was.
TEST_F(Spool, AMessageGivenBackAfterItsMarkInDoubtKeepsTheMark) {
  put("marked");
  put("unmarked");
  const auto marked = must(claim_next_held(perch, audit));
  const auto unmarked = must(claim_next_held(perch, audit, marked->id));
  SettlingSpool settling(perch);
  must(settling.mark_in_doubt(marked->id));
  const std::array ids{marked->id, unmarked->id};
  must(release_held(perch, ids));
  EXPECT_EQ(waiting(), (Texts{"marked", "unmarked"}));
  const auto marks = [&] {
    std::vector<bool> found;
    for (const SpooledMsg& row : must(audit_rows(perch))) found.push_back(row.in_doubt);
    return found;
  };
  EXPECT_EQ(marks(), (std::vector<bool>{true, false}));

  // The same where a claim is put back by its id alone.
  must(claim_next_held(perch, audit));
  const auto again = must(claim_next_held(perch, audit, marked->id));
  must(settling.mark_in_doubt(again->id));
  must(release_claims(perch, ids));
  EXPECT_EQ(waiting(), (Texts{"marked", "unmarked"}));
  EXPECT_EQ(marks(), (std::vector<bool>{true, true}));
}

// Settled in doubt, a message says which doubt: it may have come twice, or, thrown away unread
// and not handed over again, not at all. Given back, it is to be handed over again, and that
// doubt goes; one that a holder gave back as perhaps read keeps the other.
TEST_F(Spool, AMessageSettledAsPerhapsLostSaysSoApartFromOneThatMayHaveComeTwice) {
  for (const char* body : {"twice", "lost", "read, then lost", "lost, then given back"}) put(body);
  SettlingSpool settling(perch);
  const auto settle = [&](SpoolId after, auto then) {
    const auto row = must(claim_next_held(perch, audit, after));
    then(row->id);
    return row->id;
  };
  const SpoolId twice = settle(0, [&](SpoolId id) { must(settling.settle_in_doubt(id)); });
  const auto lost = [&](SpoolId id) { must(settling.settle_in_doubt(id, Doubt::may_be_lost)); };
  const SpoolId first_lost = settle(twice, lost);
  const SpoolId read =
      settle(first_lost, [&](SpoolId id) { must(settling.release_in_doubt(std::span(&id, 1))); });
  settle(first_lost, lost);
  const SpoolId given_back = settle(read, lost);
  must(release_claims(perch, std::span(&given_back, 1)));
  const auto marks = [&] {
    std::vector<std::pair<bool, bool>> found;
    for (const SpooledMsg& row : must(audit_rows(perch))) {
      found.emplace_back(row.in_doubt, row.may_not_have_arrived);
    }
    return found;
  };
  using Marks = std::vector<std::pair<bool, bool>>;
  EXPECT_EQ(marks(), (Marks{{true, false}, {true, true}, {true, true}, {false, false}}));
  EXPECT_EQ(waiting(), Texts{"lost, then given back"});
  settle(read, [&](SpoolId id) { must(settling.settle(id)); });
  EXPECT_EQ(marks().back(), std::pair(false, false));
}

// Given up as its mark says: one whose holder had handed over what may be all of it may have come,
// and one of which it had not may not have, whether or not an earlier holder handed some of it
// over. Nothing is settled of a row that this holder does not hold.
TEST_F(Spool, AMessageGivenUpAsItsMarkSaysMayHaveComeOnlyWhereItsLastKeysWereHandedOver) {
  for (const char* body : {"marked", "unmarked", "earlier, then unmarked", "not held"}) put(body);
  SettlingSpool settling(perch);
  const auto marked = must(claim_next_held(perch, audit, 0));
  must(settling.mark_in_doubt(marked->id));
  const auto unmarked = must(claim_next_held(perch, audit, marked->id));
  const auto earlier = must(claim_next_held(perch, audit, unmarked->id));
  must(settling.mark_in_doubt(earlier->id));
  must(release_claims(perch, std::span(&earlier->id, 1)));
  must(claim_next_held(perch, audit, unmarked->id));
  const auto not_held = must(claim_next_held(perch, audit, earlier->id));
  must(release_claims(perch, std::span(&not_held->id, 1)));
  EXPECT_EQ(must(settling.settle_as_marked(marked->id)), Doubt::may_repeat);
  EXPECT_EQ(must(settling.settle_as_marked(unmarked->id)), Doubt::may_be_lost);
  EXPECT_EQ(must(settling.settle_as_marked(earlier->id)), Doubt::may_be_lost);
  EXPECT_EQ(must(settling.settle_as_marked(not_held->id)), std::nullopt);
  std::vector<std::tuple<bool, bool, bool>> rows;
  for (const SpooledMsg& row : must(audit_rows(perch))) {
    rows.emplace_back(row.held, row.in_doubt, row.may_not_have_arrived);
  }
  using Rows = std::vector<std::tuple<bool, bool, bool>>;
  EXPECT_EQ(
      rows,
      (Rows{
          {false, true, false}, {false, true, true}, {false, true, true}, {false, false, false}}));
  EXPECT_EQ(waiting(), Texts{"not held"});
}

// Marked after the fact as perhaps lost, only a message settled as handed over is marked, and the
// caller is told whether it was: one still held, or one that waits again, is left as it is.
TEST_F(Spool, MarksAsPerhapsLostOnlyAMessageSettledAsHandedOver) {
  for (const char* body : {"settled", "held", "waiting"}) put(body);
  SettlingSpool settling(perch);
  const auto settled = must(claim_next_held(perch, audit, 0));
  must(settling.settle(settled->id));
  const auto held = must(claim_next_held(perch, audit, settled->id));
  const auto waiting = must(claim_next_held(perch, audit, held->id));
  must(release_claims(perch, std::span(&waiting->id, 1)));
  EXPECT_TRUE(must(settling.doubt_settled(settled->id)));
  EXPECT_FALSE(must(settling.doubt_settled(held->id)));
  EXPECT_FALSE(must(settling.doubt_settled(waiting->id)));
  std::vector<std::pair<bool, bool>> marks;
  for (const SpooledMsg& row : must(audit_rows(perch))) {
    marks.emplace_back(row.in_doubt, row.may_not_have_arrived);
  }
  EXPECT_EQ(marks,
            (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}, {false, false}}));
}

// What is still to reach a session: what waits and what its holder has not handed over, but no
// message that waits for the endpoint to be at work, nor one handed over.
TEST_F(Spool, CountsWhatIsStillToBeHandedOver) {
  EXPECT_EQ(count_to_hand_over(perch), 0U);
  for (const char* body : {"handed over", "held", "waiting"}) put(body);
  must(spool_message(perch, "alice", "at work", {.window = DeliveryWindow::active_only}));
  const auto handed = must(claim_next_held(perch, audit));
  must(claim_next_held(perch, audit, handed->id));
  must(settle_held(perch, std::span(&handed->id, 1)));
  EXPECT_EQ(count_to_hand_over(perch), 2U);
}

// A message kept to be typed at once is written held, in one commit: as a claim would leave it,
// waiting for nobody, and waiting again, once, if its holder ends before it settles it.
TEST_F(Spool, AMessageKeptHeldFromTheStartIsOfferedAgainOnceIfItsHolderEnds) {
  put("waiting");
  const TakerAudit typed{TakerLeg::idle_inject, "s1"};
  const SpoolId settled = must(hold_new_message(perch, "alice", "settled", typed));
  const ForkedRun killed = run_forked([&] {
    SettlingSpool dying(perch);
    must(hold_new_message(perch, "alice", "held", typed));
    const SpoolId doubted = must(hold_new_message(perch, "alice", "doubted", typed));
    must(dying.mark_in_doubt(doubted));
    EXPECT_EQ(waiting(), Texts{"waiting"});
    std::raise(SIGKILL);
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  const auto rows = must(audit_rows(perch));
  ASSERT_EQ(rows.size(), 4U);
  const SpooledMsg& kept = rows[1];
  EXPECT_EQ(kept.id, settled);
  EXPECT_TRUE(kept.delivered && kept.held && !kept.in_doubt);
  EXPECT_EQ(kept.taken_leg, Text("idle-inject"));
  EXPECT_EQ(kept.taken_sid, Text("s1"));
  EXPECT_EQ(kept.taken_pid, Number(os::own_pid()));
  EXPECT_EQ(rows[3].in_doubt, true);
  SettlingSpool settling(perch);
  must(settling.settle(settled));
  EXPECT_EQ(waiting(), (Texts{"waiting", "held", "doubted"}));
  EXPECT_EQ(drain(), (Texts{"waiting", "held", "doubted"}));
  EXPECT_EQ(drain(), Texts{});
}

TEST_F(Spool, AMessageWaitsBehindWhatWaitsAndWhatAnEndedHolderLeft) {
  EXPECT_FALSE(must(waits_before(perch)));
  const TakerAudit typed{TakerLeg::idle_inject, "s1"};
  const SpoolId held = must(hold_new_message(perch, "alice", "held", typed));
  EXPECT_FALSE(must(waits_before(perch)));
  // Claimed by a process that ended: put back, and waited behind.
  const ForkedRun killed = run_forked([&] {
    must(hold_new_message(perch, "alice", "orphaned", typed));
    std::raise(SIGKILL);
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_TRUE(must(waits_before(perch)));
  EXPECT_FALSE(must(waits_before(perch, held)));
  EXPECT_EQ(waiting(), Texts{"orphaned"});
  EXPECT_EQ(drain(), Texts{"orphaned"});
  put("waiting");
  EXPECT_TRUE(must(waits_before(perch)));
  sql("UPDATE messages SET deferred = 1 WHERE body = 'waiting'");
  EXPECT_FALSE(must(waits_before(perch)));
  // A spool in hand is read afresh at each look: what another writer changed since it was lent is
  // waited behind, and the message kept on it is held, not waiting.
  SpoolInHand hand = must(SpoolInHand::lend(perch));
  EXPECT_FALSE(must(hand.waits_before()));
  sql("UPDATE messages SET deferred = 0 WHERE body = 'waiting'");
  EXPECT_TRUE(must(hand.waits_before()));
  must(hand.hold_new_message("alice", "kept", typed));
  EXPECT_EQ(waiting(), Texts{"waiting"});
  // Kept only where none waits ahead: behind one that waits, nothing is kept; behind one that an
  // ended holder left, that one is put back and waited behind; else the row is held.
  const auto rows = [&] {
    return must(must(open_spool(perch)).value<std::int64_t>("SELECT COUNT(*) FROM messages"));
  };
  const auto before = rows();
  EXPECT_EQ(must(hand.hold_unless_one_waits("alice", "behind", typed)), std::nullopt);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(drain(), Texts{"waiting"});
  const ForkedRun ended = run_forked([&] {
    must(hold_new_message(perch, "alice", "left", typed));
    std::raise(SIGKILL);
  });
  EXPECT_EQ(ended.status, 128 + SIGKILL);
  EXPECT_EQ(must(hand.hold_unless_one_waits("alice", "behind", typed)), std::nullopt);
  EXPECT_EQ(waiting(), Texts{"left"});
  EXPECT_EQ(drain(), Texts{"left"});
  const auto kept = must(hand.hold_unless_one_waits("alice", "alone", typed));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(must(waits_before(perch, *kept)));
  EXPECT_EQ(waiting(), Texts{});
}

// A message kept to be typed at once is kept marked as its holder would mark it before the keys
// that may complete it: a kill of the holder from then on leaves it in doubt. The holder, which
// knows whether any of those keys went, gives it back as unmarked or as marked, or settles it.
TEST_F(Spool, AMessageKeptMarkedIsInDoubtToAKillAndAsItsHolderSaysToTheRest) {
  const TakerAudit typed{TakerLeg::idle_inject};
  const auto keep = [&](std::string_view body) {
    SpoolInHand hand = must(SpoolInHand::lend(perch));
    return must(hand.hold_unless_one_waits("alice", body, typed, HeldAs::marked)).value();
  };
  using State = std::tuple<bool, bool, bool>;  // Delivered, held, in doubt.
  using Then = std::function<void(SettlingSpool&, SpoolId)>;
  const std::tuple<std::string_view, Then, State> cases[] = {
      {"kept", [](SettlingSpool&, SpoolId) {}, {true, true, true}},
      {"given back untyped",
       [](SettlingSpool& settling, SpoolId id) { must(settling.release_unmarked({&id, 1})); },
       {false, false, false}},
      {"given back typed",
       [](SettlingSpool& settling, SpoolId id) { must(settling.release({&id, 1})); },
       {false, false, true}},
      {"settled",
       [](SettlingSpool& settling, SpoolId id) { must(settling.settle(id)); },
       {true, false, false}},
      {"cleared by keys that cannot complete it",
       [](SettlingSpool& settling, SpoolId id) {
         must(settling.clear_doubt(id));
         must(settling.release({&id, 1}));
       },
       {false, false, false}},
  };
  for (const auto& [body, then, state] : cases) {
    SCOPED_TRACE(body);
    must(remove_spool(perch));
    const SpoolId id = keep(body);
    SettlingSpool settling(perch);  // Of this spool's file.
    then(settling, id);
    const auto rows = must(audit_rows(perch));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ((State{rows[0].delivered, rows[0].held, rows[0].in_doubt}), state);
  }

  // Its holder killed before it gave it back or settled it, it waits again in doubt.
  must(remove_spool(perch));
  const ForkedRun killed = run_forked([&] {
    keep("killed");
    std::raise(SIGKILL);
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(waiting(), Texts{"killed"});
  EXPECT_EQ(must(audit_rows(perch)).at(0).in_doubt, true);
}

// The session that an ended holder typed into may outlive it, and its program take every key that
// was left there. A message that the holder marked with its row, and said no more of, may have had
// none of its keys written: it is typed again, where settled it could be lost. One whose keys the
// holder said went, or that it marked as it wrote them, is settled, as one that may not have come.
TEST_F(Spool, WhatAnEndedHolderMarkedAsItKeptItIsTypedAgainUnlessItSaidThatItsKeysWent) {
  const ForkedRun killed = run_forked([&] {
    SettlingSpool dying(perch);
    const auto keep = [&](std::string_view body) {
      SpoolInHand hand = must(SpoolInHand::lend(perch));
      return must(
                 hand.hold_unless_one_waits("alice", body, {TakerLeg::idle_inject}, HeldAs::marked))
          .value();
    };
    keep("no key said");
    must(dying.confirm_mark(keep("keys said")));
    must(dying.mark_in_doubt(keep("marked again")));
    const SpoolId several = keep("in several records");
    must(dying.clear_doubt(several));
    must(dying.mark_in_doubt(several));
    std::raise(SIGKILL);
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  const auto holders = must(
      must(open_spool(perch))
          .rows<os::Pid, std::uint64_t>("SELECT DISTINCT held_pid, held_started_at FROM messages"));
  ASSERT_EQ(holders.size(), 1U);
  const auto [holder, started] = holders.front();

  EXPECT_EQ(must(settle_taken_after_holder(perch, holder, started)), 3U);
  EXPECT_EQ(waiting(), Texts{"no key said"});
  const std::vector<SpooledMsg> rows = must(audit_rows(perch));
  ASSERT_EQ(rows.size(), 4U);
  EXPECT_TRUE(!rows[0].delivered && rows[0].in_doubt && !rows[0].may_not_have_arrived);
  for (const SpooledMsg& row : std::span(rows).subspan(1)) {
    EXPECT_TRUE(row.delivered && !row.held && row.in_doubt && row.may_not_have_arrived) << row.body;
  }
}

TEST_F(Spool, TheAuditTellsAHeldMessageFromOneHandedOver) {
  for (const auto* body : {"settled", "held", "doubted", "idle"}) put(body);
  const auto state = [&] {
    std::vector<std::tuple<bool, bool, bool>> rows;
    for (const SpooledMsg& row : must(audit_rows(perch))) {
      rows.emplace_back(row.delivered, row.held, row.in_doubt);
    }
    return rows;
  };
  using State = std::vector<std::tuple<bool, bool, bool>>;
  const auto settled = must(claim_next_held(perch, audit));
  must(settle_held(perch, std::span(&settled->id, 1)));
  const auto held = must(claim_next_held(perch, audit, settled->id));
  EXPECT_EQ(state(), (State{{true, false, false},
                            {true, true, false},
                            {false, false, false},
                            {false, false, false}}));
  must(release_held(perch, std::span(&held->id, 1)));

  // Left claimed by a holder that was killed, rows are shown as they will be offered, before any
  // other reader has opened the spool.
  const ForkedRun killed = run_forked([&] {
    SettlingSpool dying(perch);
    const auto first = must(claim_next_held(perch, audit, settled->id));
    const auto doubted = must(claim_next_held(perch, audit, first->id));
    must(dying.mark_in_doubt(doubted->id));
    std::raise(SIGKILL);
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(state(), (State{{true, false, false},
                            {false, false, false},
                            {false, false, true},
                            {false, false, false}}));
}

TEST_F(Spool, AHeldMessageIsTakenOverOrWithdrawnOnlyFromItsHolder) {
  const SpoolId kept = must(hold_new_message(perch, "alice", "kept", audit));
  EXPECT_THAT(waiting(), IsEmpty());
  EXPECT_EQ(take_over_claim(perch, kept, os::own_pid() + 1), false);
  EXPECT_EQ(take_over_claim(perch, kept, os::own_pid()), true);
  must(withdraw_held(perch, kept));
  EXPECT_THAT(must(audit_rows(perch)), IsEmpty());

  // Taken over by another process, it is that one's to settle.
  const SpoolId given = must(hold_new_message(perch, "alice", "given", audit));
  const ForkedRun broker = run_forked([&] {
    EXPECT_EQ(take_over_claim(perch, given, os::parent_pid()), true);
    must(settle_held(perch, std::span(&given, 1)));
  });
  EXPECT_EQ(broker.status, 0) << broker.err;
  must(release_held(perch, std::span(&given, 1)));
  EXPECT_THAT(waiting(), IsEmpty());
  EXPECT_THAT(must(audit_rows(perch)), ElementsAre(Field(&SpooledMsg::delivered, true)));
}

}  // namespace
}  // namespace kiv::home
