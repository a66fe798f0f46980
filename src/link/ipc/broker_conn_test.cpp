#include "link/ipc/broker_conn.h"

#include <string>
#include <thread>
#include <vector>

#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/testing/fake_clock.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "base/text/split.h"
#include "link/ipc/lifecycle_log.h"
#include "link/ipc/session_events.h"
#include "link/ipc/testing/streams.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Connection {
  explicit Connection(os::Duration bound,
                      std::pair<os::Socket, os::Socket> ends = must(os::Socket::pair()))
      : conn(std::move(ends.first), bound), client(std::move(ends.second)) {}

  BrokerConn conn;
  FrameStream client;
};

std::vector<std::string> log_of(const std::function<void()>& body) {
  const auto run = os::testing::run_forked(body);
  EXPECT_EQ(run.status, 0) << run.out;
  const text::Pieces lines = text::lines(run.err);
  return {lines.begin(), lines.end()};
}

// Without the summary, which any connection may happen to set off.
std::vector<std::string> connection_log_of(const std::function<void()>& body) {
  std::vector<std::string> log = log_of(body);
  std::erase_if(log, [](const std::string& line) { return line.contains("_SUMMARY:"); });
  return log;
}

TEST(BrokerConn, RetiresAClientThatStopsReading) {
  const auto log = connection_log_of([] {
    Connection stalled(50ms);
    stalled.conn.describe("role=brain");
    const std::jthread reader([&] {
      EXPECT_THAT(stalled.conn.stream().read_frame(patience), FailsWith(ErrorKind::unexpected_eof));
    });
    const std::jthread second_writer([&] {
      must(os::wait_readable(stalled.client.socket().fd(), patience));
      EXPECT_FALSE(stalled.conn.write(Frame("behind")));
    });
    const Frame flood = flood_frame();
    const os::Instant start = os::now();
    EXPECT_EQ(stalled.conn.write(flood),
              fail(ErrorKind::timed_out,
                   "broker conn write exceeded its bound (conn poisoned + aborted)"));
    EXPECT_GE(os::now() - start, 50ms);
    EXPECT_EQ(stalled.conn.write(Frame("later")),
              fail(ErrorKind::broken_pipe,
                   "broker conn poisoned (bounded write retired the physical connection)"));
    EXPECT_THAT(stalled.client.read_frame(patience), FailsWith(ErrorKind::unexpected_eof));
  });
  EXPECT_THAT(
      log, ElementsAre(MatchesRegex("CONN_WRITE_POISONED: conn=[0-9]+ role=brain wall_ms=[0-9]+ "
                                    "mono_ms=[0-9]+ first_write_wall_ms=[0-9]+ "
                                    "first_write_mono_ms=[0-9]+ — .* exceeded its 50ms bound; .*"),
                       MatchesRegex("CONN_LIFECYCLE: .* event=transport-close poisoned=true "
                                    "timed_out=true")));
}

TEST(BrokerConn, RetiresAClientThatHasGoneAndLogsNothingOfASoundOne) {
  const auto log = connection_log_of([] {
    Connection gone(patience);
    Connection sound(0s);
    gone.client.socket().shutdown();
    EXPECT_THAT(gone.conn.write(Frame("ping")), FailsWith(ErrorKind::broken_pipe));
    EXPECT_TRUE(gone.conn.poisoned());
    EXPECT_TRUE(sound.conn.write(Frame("ping")));
  });
  EXPECT_THAT(log, ElementsAre(MatchesRegex("CONN_WRITE_RETIRED: conn=[0-9]+ role=unattributed .* "
                                            "organic write failure .BrokenPipe: .*"),
                               HasSubstr("poisoned=true timed_out=false")));
}

TEST(BrokerConn, KeepsTheFramesOfManyWritersWholeAndInOrder) {
  constexpr std::uint64_t frames_each = 20;
  Connection shared(patience);
  std::vector<std::uint64_t> next_seq(4);
  std::vector<std::jthread> writers;
  for (std::uint64_t writer = 0; writer < next_seq.size(); ++writer) {
    writers.emplace_back([&shared, writer] {
      for (std::uint64_t seq = 0; seq < frames_each; ++seq) {
        EXPECT_TRUE(shared.conn.write(OutputEvent{writer, seq, std::string(writer << 16, 'x')}));
      }
    });
  }
  for (std::size_t i = 0; i < frames_each * next_seq.size(); ++i) {
    const auto output = must(must(shared.client.read_frame(patience)).take<OutputEvent>());
    EXPECT_EQ(output.seq, next_seq.at(output.session_id)++);
  }
}

TEST(BrokerConn, SkipsAWriteWhoseGateMovedBeforeItsTurn) {
  Connection gated(patience);
  std::atomic<std::uint64_t> gate = 1;
  {
    const std::jthread ahead([&] { EXPECT_TRUE(gated.conn.write(flood_frame())); });
    must(os::wait_readable(gated.client.socket().fd(), patience));
    const std::jthread behind(
        [&] { EXPECT_EQ(gated.conn.write_gated(Frame("stale"), gate, 1), false); });
    gate = 2;
    EXPECT_EQ(must(gated.client.read_frame(patience)).kind, "flood");
  }
  EXPECT_EQ(gated.conn.write_gated(Frame("fresh"), gate, 2), true);
  EXPECT_EQ(must(gated.client.read_frame(patience)).kind, "fresh");
}

TEST(BrokerConn, WritesWithoutWaitingOnlyWholeFramesAndOnlyWhileThereIsRoom) {
  Connection ends(patience);
  EXPECT_FALSE(ends.conn.try_write(flood_frame()));
  int written = 0;
  while (ends.conn.try_write(Frame("key", std::string(900, 'k')))) ++written;
  ASSERT_GT(written, 0);
  while (written-- > 0) EXPECT_EQ(must(ends.client.read_frame(patience)).kind, "key");

  must(ends.conn.write(Frame("after")));
  EXPECT_EQ(must(ends.client.read_frame(patience)).kind, "after");
}

TEST(BrokerConn, StopsTakingLabels) {
  Connection described(patience);
  for (const std::string& label :
       {std::string("a"), std::string("b"), std::string(237, 'c'), std::string("d")}) {
    described.conn.describe(label);
  }
  EXPECT_THAT(described.conn.attribution(),
              MatchesRegex("conn=[0-9]+ a b… wall_ms=[0-9]+ mono_ms=[0-9]+ first_write=none"));
}

TEST(BrokerConn, TakesItsBoundFromTheEnvironment) {
  const std::pair<std::optional<std::string>, os::Duration> cases[] = {
      {std::nullopt, 15s}, {" 100", 15s}, {"+250", 250ms}, {"0", 0s}};
  for (const auto& [setting, bound] : cases) {
    const os::testing::ScopedEnv env("KIV_BRAIN_WRITE_DEADLINE_MS", setting);
    EXPECT_EQ(client_write_bound(), bound);
  }
}

// Also from a thread that captures its errors for a caller: the first write of a connection
// counts, and a summary that went down that connection would wait for the write's own turn.
TEST(LifecycleLog, SummarisesAtMostOnceAMinuteInTheProcesssOwnLog) {
  const auto log = log_of([] {
    os::testing::FakeClock clock;
    LifecycleLog counts(clock);
    std::vector<std::string> taken;
    {
      const os::ErrorCapture capture([&](std::string_view text) { taken.emplace_back(text); });
      for (const auto pause : {0s, 59s, 2s, 59s, 1s}) {
        clock.advance(pause);
        counts.count_start();
        counts.count_clean_close();
      }
    }
    for (const std::string& text : taken) os::report("captured: {}", text);
  });
  EXPECT_THAT(log, ElementsAre(MatchesRegex("CONN_LIFECYCLE_SUMMARY: scope=broker-ipc wall_ms=.* "
                                            "interval_ms=61000 starts=3 closes=2"),
                               HasSubstr("interval_ms=60000 starts=2 closes=2")));
}

}  // namespace
}  // namespace kiv::ipc
