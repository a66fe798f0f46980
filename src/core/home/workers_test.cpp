/*
 * Checks the numbering of workers, within one process and across several, and the rules for
 * reaping them. The reaping rules run as a table, each case in a home of its own with a fake
 * clock, so ages are exact to the second.
 */
#include "core/home/workers.h"

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using os::testing::must;
using ::testing::ElementsAre;
using testing::TestHome;

TEST(Workers, AreNumberedFromTheCounter) {
  const TestHome home;
  EXPECT_EQ(must(mint_worker_id(home, "a"_id)), "a-w1");
  EXPECT_EQ(must(mint_worker_id(home, "a"_id)), "a-w2");
  // Space around the number and a plus sign are accepted, so 8 follows. The "x7" below is no
  // number and starts the count again at 1.
  home.dir.write("fenery/a/nested/.wseq", " +7\n");
  EXPECT_EQ(must(mint_worker_id(home, "a"_id)), "a-w8");
  home.dir.write("fenery/a/nested/.wseq", "x7");
  EXPECT_EQ(must(mint_worker_id(home, "a"_id)), "a-w1");
}

TEST(Workers, NeverShareANumber) {
  const TestHome home;
  os::testing::run_in_processes(6, [&](int) {
    for (int i = 0; i < 10; ++i) {
      // create_directory() fails if the directory exists, so two processes with the same number
      // would fail the test here.
      must(os::create_directory(home.resolve_perch_path(must(mint_worker_id(home, "a"_id)))));
    }
  });
  // Six processes with ten ids each: a lost update would leave less than 60.
  EXPECT_EQ(home.dir.read("fenery/a/nested/.wseq"), "60");
}

TEST(Workers, AreReapedOnlyWhenFinished) {
  enum class Holds { nothing, ready, mail, damaged_spool };
  struct Case {
    const char* name;
    Holds holds;
    // None stands for a start that is not a number of seconds.
    std::optional<int> age;
    ReapOptions options;
    bool reaped;
  };
  const ReapOptions orphaned{.parent_alive = false};
  // The pairs around each limit fix its side: with a limit of 3600 s a worker stays at 3600 and
  // goes at 3601, while an orphan stays at 59 and goes at 60.
  for (const Case& c : std::vector<Case>{
           {"done", Holds::nothing, 0, {}, true},
           {"listening", Holds::ready, 100'000, {}, false},
           {"has mail", Holds::mail, 100'000, {}, false},
           {"may have mail", Holds::damaged_spool, 100'000, {}, false},
           {"at the limit", Holds::ready, 3600, {.ttl_secs = 3600}, false},
           {"past the limit", Holds::ready, 3601, {.ttl_secs = 3600}, true},
           {"started in the future", Holds::ready, -5, {.ttl_secs = 3600}, false},
           {"young orphan", Holds::nothing, 59, orphaned, false},
           {"old orphan", Holds::ready, 60, orphaned, true},
           {"undated orphan", Holds::ready, std::nullopt, orphaned, true},
       }) {
    SCOPED_TRACE(c.name);
    const TestHome home;
    // An age of -5 puts the start five seconds ahead of the fake clock. The date text is one that
    // parse_unsigned() rejects.
    const std::string started =
        c.age ? std::to_string(home.clock.now_secs() - *c.age) : "2023-11-14T22:13:20Z";
    const home::Perch worker =
        home.make_perch("a-w1", {.started = started, .type = protocol::EndpointType::Kind::worker});
    // A neighbour of another type with a very early start, which must outlive every case, even
    // those with a limit.
    const home::Perch psyche =
        home.make_perch("a-psyche", {.started = "1", .type = protocol::EndpointType::Kind::psyche});
    if (c.holds == Holds::ready) must(os::write_file(worker.ready_file(), ""));
    if (c.holds == Holds::mail) must(spool_message(worker, "a", "hello"));
    // A directory in the place of the database cannot be opened as one, so the number of pending
    // messages stays unknown.
    if (c.holds == Holds::damaged_spool) must(os::create_directory(worker.spool_db()));

    EXPECT_EQ(reap_workers(home, "a"_id, c.options, home.clock).size(), c.reaped ? 1 : 0);
    EXPECT_NE(os::exists(worker.dir()), c.reaped);
    EXPECT_TRUE(os::exists(psyche.dir()));
  }
}

TEST(Workers, OfAWorkerAreReapedToo) {
  const TestHome home;
  // A worker can be a parent too. The new one neither listens nor has mail, so it is finished at
  // once even though its parent counts as alive.
  home.make_perch(must(mint_worker_id(home, "a-w1"_id)),
                  {.type = protocol::EndpointType::Kind::worker});
  EXPECT_THAT(reap_workers(home, "a-w1"_id, {}, home.clock), ElementsAre("a-w1-w1"));
}

TEST(Workers, LiveAnHourAtLeast) {
  // 0 means no limit and must not be raised to an hour.
  EXPECT_EQ(clamp_reap_ttl(0), 0);
  EXPECT_EQ(clamp_reap_ttl(1), 3600);
  EXPECT_EQ(clamp_reap_ttl(3601), 3601);
}

}  // namespace
}  // namespace kiv::home
