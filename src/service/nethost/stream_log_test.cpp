#include "service/nethost/stream_log.h"

#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "link/ipc/raw_frames.h"
#include "service/nethost/presence_log.h"
#include "service/nethost/stream_table.h"

namespace kiv::nethost {
namespace {

using os::testing::must;
using os::testing::patience;
using os::testing::wait_until;
using ::testing::ElementsAre;

// A broker connection, and the client's end of it.
struct Subscriber {
  explicit Subscriber(std::pair<os::Socket, os::Socket> ends = must(os::Socket::pair()))
      : conn(std::make_shared<ipc::BrokerConn>(std::move(ends.first))),
        far(std::move(ends.second)) {}

  ipc::Envelope next() { return must(far.read_frame(patience)); }

  // "<seq>:<bytes>" for each chunk, and then "end:<next_seq>".
  std::vector<std::string> read_to_end() {
    std::vector<std::string> seen;
    auto event = next();
    for (; event.is<ipc::NetStreamData>(); event = next()) {
      const auto chunk = must(event.take<ipc::NetStreamData>());
      seen.push_back(fmt::format("{}:{}", chunk.seq, chunk.data));
    }
    seen.push_back(fmt::format("end:{}", must(event.take<ipc::NetStreamEof>()).next_seq));
    return seen;
  }

  Conn conn;
  ipc::FrameStream far;
};

TEST(OpenerCapture, PinsAFirstLineWithinTheLimit) {
  const std::string most(OpenerCapture::limit, 'x');
  const struct {
    std::vector<std::string> chunks;
    std::optional<std::string> line;
  } cases[] = {
      {{"one\ntwo\n", "three\n"}, "one"},
      {{"o", "ne", "\n"}, "one"},
      {{"\n"}, ""},
      {{"unfinished"}, std::nullopt},
      {{most, "\n"}, most},
      {{most, "x\n"}, std::nullopt},
      {{most + "x", "\nshort\n"}, std::nullopt},
  };
  for (const auto& [chunks, line] : cases) {
    OpenerCapture capture;
    for (const auto& chunk : chunks) capture.feed(chunk);
    EXPECT_EQ(capture.line(), line) << chunks.back().substr(0, 20);
  }
}

TEST(StreamLog, TakesItsCapacityFromTheEnvironment) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 4096}, {"0", 4096}, {"-5", 4096}, {"99999999999999999999", 4096}, {"+8", 8}};
  for (const auto& [text, chunks] : cases) {
    const os::testing::ScopedEnv set("KIV_STREAM_RING_CHUNKS", text);
    EXPECT_EQ(ring_chunks_from_env(), chunks) << text;
  }
}

TEST(StreamLog, ReplaysWhatTheRingStillHolds) {
  StreamLog log(7, 4);
  for (const char* bytes : {"a", "b", "c", "d", "e", "f"}) log.append(bytes);
  log.finish();
  EXPECT_EQ(log.status().floor_seq, 2);

  Subscriber subscriber;
  must(log.subscribe(subscriber.conn, 0));
  EXPECT_THAT(subscriber.read_to_end(), ElementsAre("2:c", "3:d", "4:e", "5:f", "end:6"));
  must(log.subscribe(subscriber.conn, 5));
  EXPECT_THAT(subscriber.read_to_end(), ElementsAre("5:f", "end:6"));
  must(log.subscribe(subscriber.conn, 99));
  EXPECT_THAT(subscriber.read_to_end(), ElementsAre("end:6"));
}

TEST(StreamLog, IsWholeOnceItHasEndedAfterItsFirstLineAlone) {
  const std::string most(OpenerCapture::limit, 'x');
  const struct {
    std::vector<std::string> chunks;
    bool finished;
    std::optional<std::string> whole;
  } cases[] = {
      {{"{}\n"}, true, "{}\n"},
      {{"{", "}", "\n"}, true, "{}\n"},
      {{"{}\n"}, false, std::nullopt},
      {{"{}\n", "{}\n"}, true, std::nullopt},
      {{"{}\n{}"}, true, std::nullopt},
      {{"{}"}, true, std::nullopt},
      {{}, true, std::nullopt},
      {{most, "\n"}, true, most + "\n"},
      {{most, "x\n"}, true, std::nullopt},
  };
  for (const auto& [chunks, finished, whole] : cases) {
    StreamLog log(7, 4);
    for (const auto& chunk : chunks) log.append(chunk);
    if (finished) log.finish();
    EXPECT_EQ(log.whole(), whole) << (chunks.empty() ? "" : chunks.front().substr(0, 20));
  }

  StreamLog retired(7, 4);
  retired.append("{}\n");
  retired.finish();
  retired.retire(/*for_good=*/true);
  EXPECT_EQ(retired.whole(), std::nullopt);
}

TEST(StreamLog, ASecondSubscriberTakesTheSeat) {
  StreamLog log(7, 4);
  Subscriber first;
  Subscriber second;
  must(log.subscribe(first.conn, 0));
  log.append("a");
  must(log.subscribe(second.conn, 0));
  EXPECT_EQ(log.take_seat(first.conn), nullptr);
  log.append("b");
  log.finish();

  EXPECT_THAT(second.read_to_end(), ElementsAre("0:a", "1:b", "end:2"));
  first.conn.reset();
  EXPECT_EQ(must(first.next().take<ipc::NetStreamData>()).data, "a");
  EXPECT_THAT(first.far.read_frame(patience), os::testing::FailsWith(ErrorKind::unexpected_eof));
}

TEST(StreamLog, SmallPiecesDoNotCostASlowSubscriberItsSeat) {
  StreamLog log(7, 4096);
  Subscriber subscriber;
  must(log.subscribe(subscriber.conn, 0));
  std::string sent;
  for (int i = 0; i < 100'000; ++i) {
    const std::string piece = fmt::format("{},", i);
    log.append(piece);
    sent += piece;
  }
  log.finish();

  std::string received;
  for (auto event = subscriber.next(); !event.is<ipc::NetStreamEof>(); event = subscriber.next()) {
    received += must(event.take<ipc::NetStreamData>()).data;
  }
  EXPECT_TRUE(received == sent);
}

TEST(StreamLog, AFailedSubscriberCancelsTheLeaseUntilTheNext) {
  StreamLog log(7, 4);
  Subscriber gone;
  must(log.subscribe(gone.conn, 0));
  gone.far.socket().shutdown();
  log.append("a");
  ASSERT_TRUE(wait_until([&] { return log.lease_canceled(); }));
  log.append("b");
  EXPECT_FALSE(log.status().seated);

  Subscriber next;
  must(log.subscribe(next.conn, 0));
  EXPECT_FALSE(log.lease_canceled());
  log.finish();
  EXPECT_THAT(next.read_to_end(), ElementsAre("0:a", "1:b", "end:2"));
}

TEST(StreamLog, APacedRingHoldsOnlyWhatItsSubscriberHasYetToTake) {
  const auto log = std::make_shared<StreamLog>(7, 4096);
  std::atomic<int> rooms = 0;
  log->pace_by_subscriber(2, [&] { ++rooms; });
  log->append("a");
  EXPECT_TRUE(log->has_room());
  log->append("b");
  EXPECT_FALSE(log->has_room());

  Subscriber subscriber;
  must(log->subscribe(subscriber.conn, 0));
  EXPECT_EQ(must(subscriber.next().take<ipc::NetStreamData>()).data, "a");
  EXPECT_EQ(must(subscriber.next().take<ipc::NetStreamData>()).data, "b");
  ASSERT_TRUE(wait_until([&] { return log->status().floor_seq == 2 && rooms == 2; }));
  EXPECT_TRUE(log->has_room());
  log->append("c");
  log->finish();
  EXPECT_THAT(subscriber.read_to_end(), ElementsAre("2:c", "end:3"));
  ASSERT_TRUE(wait_until([&] { return log->status().floor_seq == 3; }));
}

// In the replay and live alike; the end stays in JSON, which every client reads.
TEST(StreamLog, SendsItsChunksRawToASubscriberThatAsksForThem) {
  const auto log = std::make_shared<StreamLog>(7, 4096);
  log->append(std::string("a\0", 2));
  Subscriber subscriber;
  must(log->subscribe(subscriber.conn, 0, /*raw_frames=*/true));
  log->append("b");
  log->finish();
  for (const std::string& bytes : {std::string("a\0", 2), std::string("b")}) {
    ipc::Envelope chunk = subscriber.next();
    ASSERT_TRUE(chunk.raw);
    EXPECT_EQ(must(ipc::stream_data_of(*std::move(chunk.raw))).data, bytes);
  }
  EXPECT_EQ(must(subscriber.next().take<ipc::NetStreamEof>()).next_seq, 2);
}

TEST(PresenceLog, ReplaysTheNewestAndGoesOnLive) {
  PresenceLog log;
  for (int i = 0; i < 4100; ++i) log.push({.kind = ipc::presence_kind::connected});
  log.compact();  // As after a burst of connections, which loses nothing.
  const auto seq_of = [](Subscriber& subscriber) {
    return must(subscriber.next().take<ipc::NetPresenceEvent>()).seq;
  };

  Subscriber from_start;
  must(log.subscribe(from_start.conn, 0));
  for (std::uint64_t seq = 4; seq < 4100; ++seq) ASSERT_EQ(seq_of(from_start), seq);

  Subscriber tail;
  must(log.subscribe(tail.conn, UINT64_MAX));
  log.detach(from_start.conn);
  log.compact();
  log.push({.kind = ipc::presence_kind::disconnected});
  EXPECT_EQ(seq_of(tail), 4100);
}

}  // namespace
}  // namespace kiv::nethost
