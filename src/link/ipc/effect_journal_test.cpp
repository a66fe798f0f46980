/*
 * Checks that an effect is applied once per key through repeats, restarts, torn lines, racing
 * threads and a full disk. The journal's tests share a fixture, and reopening its file stands for
 * a daemon restart, since the new journal knows only what the file tells it. The last test leaves
 * the journal aside and feeds scripted answers to the retry wrapper.
 */
#include "link/ipc/effect_journal.h"

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <latch>
#include <thread>

#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::ipc {
namespace {

using os::testing::must;

Result<> succeed() { return {}; }

struct Journal : ::testing::Test {
  void reopen() { journal = must(EffectJournal::open(dir / "state/effects.log")); }
  std::string file() const { return dir.read("state/effects.log"); }
  // Holds the journal's answer to what happened: it must be true exactly when the callback was
  // called.
  bool runs(const EffectKey& key, EffectKind kind = EffectKind::none) {
    bool ran = false;
    const bool applied_now = must(journal->apply_once(key, kind, [&] {
      ran = true;
      return succeed();
    }));
    EXPECT_EQ(applied_now, ran);
    return ran;
  }
  void SetUp() override { reopen(); }

  os::testing::TempDir dir;
  std::unique_ptr<EffectJournal> journal;
};

TEST_F(Journal, RemembersOnlyCompletedNetworkEffectsAcrossARestart) {
  const EffectKey dial{0, Minter::cli, 17}, failed{0, Minter::pump, 17}, input{3, Minter::rc, 17};
  EXPECT_TRUE(runs(dial, EffectKind::net_dial));
  EXPECT_FALSE(runs(dial, EffectKind::net_dial));
  EXPECT_EQ(journal->apply_once(failed, EffectKind::net_send, [] { return fail("refused"); }),
            fail("refused"));
  EXPECT_TRUE(runs(input));
  EXPECT_FALSE(runs(input));
  // The failed send leaves a PENDING with no DONE, so it runs again after the reopen; the input,
  // of kind `none`, leaves no line at all.
  EXPECT_EQ(file(), "PENDING 0 cli 17 net-dial\nDONE 0 cli 17\nPENDING 0 pump 17 net-send\n");

  reopen();
  EXPECT_FALSE(runs(dial));
  EXPECT_TRUE(runs(failed));
  EXPECT_TRUE(runs(input));
}

TEST_F(Journal, PassesOverDamagedLinesAndWritesOnAfterATornOne) {
  // Only the line for 4 counts, since stray blanks, a plus sign and a trailing word are accepted.
  // The last line is torn, so the next append must begin with a newline.
  dir.write("state/effects.log",
            "DONE x cli 1\nDONE 0 nobody 2\nDONE 0 cli -3\n\n DONE  0 cli +4 more\nDONE 0 cl");
  reopen();
  for (const std::uint64_t op_id : {1, 2, 3, 4})
    EXPECT_EQ(runs({0, Minter::cli, op_id}), op_id < 4);
  EXPECT_TRUE(runs({0, Minter::cli, 5}, EffectKind::net_dial));
  EXPECT_THAT(file(), ::testing::EndsWith("DONE 0 cl\nPENDING 0 cli 5 net-dial\nDONE 0 cli 5\n"));
}

TEST_F(Journal, TellsIdsApartInAnyOrderAndForgetsAnEndedSession) {
  std::set<std::uint64_t> seen;
  // The order exercises the runs of ids: 5 and 6 make 5-6, 8 starts its own run, and 7 lengthens
  // the first to 5-7, leaving the two side by side.
  for (const std::uint64_t op_id : std::initializer_list<std::uint64_t>{
           5, 6, 8, 7, 6, 8, 4, 9, 5, UINT64_MAX, 0, UINT64_MAX, 0, 3, 10}) {
    const bool is_new = seen.insert(op_id).second;
    for (const std::uint64_t session : {1, 2, 3}) {
      EXPECT_EQ(runs({session, Minter::rc, op_id}), is_new) << op_id;
    }
  }
  journal->forget_scope(2);
  for (const std::uint64_t session : {1, 2, 3}) {
    EXPECT_EQ(runs({session, Minter::rc, 7}), session == 2);
  }
}

TEST_F(Journal, MakesARepeatWaitForTheRunInFlight) {
  constexpr int askers = 8;
  std::latch all_asking(askers);
  std::atomic<int> attempts = 0;
  std::atomic<int> applied = 0;
  const auto fails_at_first = [&]() -> Result<> {
    // Holds the first attempt open until every thread is about to ask. It then fails, one waiter
    // runs the effect again and succeeds, and the rest get false.
    all_asking.wait();
    EXPECT_FALSE(runs({1, Minter::rc, 1})) << "other keys are not held up";
    if (++attempts == 1) return fail("refused");
    return {};
  };
  runs({1, Minter::rc, 1});
  std::vector<std::jthread> threads;
  for (int i = 0; i < askers; ++i) {
    threads.emplace_back([&] {
      all_asking.count_down();
      applied += journal->apply_once({}, EffectKind::net_dial, fails_at_first).value_or(false);
    });
  }
  threads.clear();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(applied, 1);
}

TEST_F(Journal, NeitherRepeatsNorStartsAnEffectWhenTheDiskIsFull) {
  const auto run = os::testing::run_forked([&] {
    // PENDING for id 1 takes 25 bytes, so its 13-byte DONE overruns 30: the effect has run, the
    // call fails, and memory alone stops the repeat. For id 2 not even PENDING fits, so its effect
    // never starts.
    const rlimit room_for_one_line{30, 30};
    // Left at its default, this signal would kill the process at the limit instead of letting the
    // write fail.
    std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &room_for_one_line);
    int attempts = 0;
    const auto dial = [&](std::uint64_t op_id) {
      return journal->apply_once({0, Minter::cli, op_id}, EffectKind::net_dial, [&] {
        ++attempts;
        return succeed();
      });
    };
    EXPECT_FALSE(dial(1).has_value());
    EXPECT_EQ(dial(1), false);
    EXPECT_FALSE(dial(2).has_value());
    EXPECT_EQ(attempts, 1);
  });
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST(TracingRetry, TriesOnceMoreWhenTheBrokerNoLongerHoldsTheOperation) {
  const Result<int> lost = refuse(Refusal::no_longer_held, "its stream is {} (broker restarted)",
                                  phrase::no_longer_held);
  // Only the broker's refusal says so; a text of this side's own does not.
  const Result<int> told = fail("its stream is {} (broker restarted)", phrase::no_longer_held);
  const Result<int> reset =
      fail("the connection to the target was reset during the request; try again");
  const std::pair<std::vector<Result<int>>, Result<int>> cases[] = {
      {{7}, 7}, {{fail("no")}, fail("no")}, {{told}, told}, {{lost, 7}, 7}, {{lost, lost}, reset}};
  // Ids count up from 0 and pick the answer, so `next` ends as the number of tries: {lost, 7}
  // takes two.
  for (const auto& [answers, outcome] : cases) {
    std::uint64_t next = 0;
    EXPECT_EQ(with_tracing_retry([&] { return next++; },
                                 [&](std::uint64_t op_id) { return answers.at(op_id); }),
              outcome);
    EXPECT_EQ(next, answers.size());
  }
}

}  // namespace
}  // namespace kiv::ipc
