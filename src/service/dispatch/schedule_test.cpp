#include "service/dispatch/schedule.h"

#include <gmock/gmock.h>

#include "base/os/testing/fake_clock.h"
#include "link/ipc/refusal.h"

namespace kiv::dispatch {
namespace {

using namespace std::chrono_literals;
using Kind = DispatchOutcome::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const DispatchOutcome served{Kind::served, "done"};
const DispatchOutcome broken{Kind::failed, "it broke"};
const DispatchOutcome busy = DispatchOutcome::failed(
    ipc::refusal(ipc::Refusal::subscriber_busy, "stream 1 subscriber busy: prior subscriber"));

// Streams 1 to `count`, each with something received.
std::vector<ipc::NetStreamInfo> listing(std::uint64_t count) {
  std::vector<ipc::NetStreamInfo> streams;
  for (std::uint64_t id = 1; id <= count; ++id) streams.push_back({.stream_id = id, .next_seq = 1});
  return streams;
}

struct ScheduleTest : ::testing::Test {
  // The milliseconds between the attempts at one stream that always ends so; at most six.
  std::vector<int> pauses_after(const WorkerReport& report) {
    Schedule fresh(clock);
    std::vector<int> pauses;
    auto jobs = fresh.take_due(listing(1));
    while (pauses.size() < 6 && !fresh.settle(jobs.at(0), report).given_up) {
      for (pauses.push_back(0); (jobs = fresh.take_due(listing(1))).empty(); pauses.back() += 100) {
        EXPECT_EQ(fresh.breaker_open(), report.outcome.is_busy());
        clock.advance(100ms);
      }
      EXPECT_FALSE(fresh.breaker_open());
    }
    return pauses;
  }

  os::testing::FakeClock clock;
  Schedule schedule{clock};
};

TEST_F(ScheduleTest, RetriesByTheKindOfFailure) {
  EXPECT_THAT(pauses_after({}), IsEmpty());
  EXPECT_THAT(pauses_after({broken}), ElementsAre(500, 1000));
  EXPECT_THAT(pauses_after({busy, StreamFamily::registry}), ElementsAre(2000, 4000));
  EXPECT_THAT(pauses_after({busy, StreamFamily::sync}),
              ElementsAre(2000, 4000, 8000, 16000, 30000, 30000));
}

// The broker says so by the kind of its refusal, however the server passed it on.
TEST(DispatchOutcome, IsBusyOnTheSeatsThatTheBrokerCouldNotGiveOrKeep) {
  using enum ipc::Refusal;
  const std::pair<Error, bool> cases[] = {
      {ipc::refusal(subscriber_busy, "stream 1 subscriber busy"), true},
      {with_context("knock feed", ipc::refusal(lease_canceled, "stream 1 lease canceled")), true},
      {ipc::refusal(no_such_stream, "no such stream 1"), false},
      {{.text = "stream 1 subscriber busy"}, false},
  };
  for (const auto& [error, is_busy] : cases) {
    EXPECT_EQ(DispatchOutcome::failed(error).is_busy(), is_busy) << error.text;
  }
}

TEST_F(ScheduleTest, OnlyAStreamThatWasReallyServedResetsTheBreaker) {
  const auto jobs = schedule.take_due(listing(5));
  EXPECT_EQ(schedule.settle(jobs[0], {busy}).breaker_window, 2s);
  schedule.settle(jobs[1], {{Kind::gone}});
  EXPECT_EQ(schedule.settle(jobs[2], {busy}).breaker_window, 4s);
  schedule.settle(jobs[3], {served});
  EXPECT_FALSE(schedule.breaker_open());
  EXPECT_EQ(schedule.settle(jobs[4], {busy}).breaker_window, 2s);
}

TEST_F(ScheduleTest, KeepsToEightWorkersAndForgetsWhatIsNoLongerListed) {
  EXPECT_THAT(schedule.take_due({{.stream_id = 99, .next_seq = 0}}), IsEmpty());
  const auto jobs = schedule.take_due(listing(20));
  ASSERT_THAT(jobs, SizeIs(8));
  EXPECT_THAT(schedule.take_due(listing(20)), IsEmpty());

  schedule.settle(jobs[0], {served});
  schedule.exempt(jobs[1]);
  const auto more = schedule.take_due(listing(20));
  ASSERT_THAT(more, SizeIs(2));
  EXPECT_EQ(more[0].stream.stream_id, 9);

  schedule.settle(jobs[2], {broken});
  schedule.take_due({});
  EXPECT_EQ(schedule.slot_count(), 8);  // Those that are still running.
}

}  // namespace
}  // namespace kiv::dispatch
