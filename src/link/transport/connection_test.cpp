#include "link/transport/connection.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "link/transport/ready_queue.h"
#include "link/transport/testing/connected_pair.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using protocol::Identity;
using testing::ConnectedPair;
using testing::PrivateNetwork;
using Cause = Closure::Cause;

template <class Body>
auto beside(Body body) {
  return std::async(std::launch::async, std::move(body));
}

std::size_t heap_in_use() {
  const auto heap = ::mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

// Bytes in which any that is lost, repeated or moved shows.
std::string numbered_block(std::uint64_t block, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    const std::uint64_t place = block * size + at;
    std::memcpy(&bytes[at], &place, 8);
  }
  return bytes;
}

// Two machines on one cable, and a connection between them.
struct TwoMachines {
  explicit TwoMachines(TransportConfig config = kiv_transport_config())
      : acceptor(bind_in(far, config)), dialer(bind_in(near, config)), ends(connect()) {}

  static NetEndpoint bind_in(const PrivateNetwork& network, TransportConfig config) {
    network.enter();
    return must(NetEndpoint::bind_scoped(
        Identity::generate(), {.alpns = {net_alpn}, .disable_mdns = true, .config = config}));
  }

  testing::Ends connect() const {
    near.connect_to(far);
    const auto ip = must(os::SocketAddr::parse("192.0.2.2:0")).with_port(*acceptor.bound_port());
    Connection dialed = must(dialer.connect({acceptor.node_id().node_id(), {ip}}, patience));
    return {std::move(dialed), must(acceptor.accept(patience))};
  }

  void drop_packets(int percent) const {
    near.drop_packets(percent);
    far.drop_packets(percent);
  }

  PrivateNetwork near;
  PrivateNetwork far;
  NetEndpoint acceptor;
  NetEndpoint dialer;
  testing::Ends ends;
};

// Sends 100 MB, calling `pause` before each is read, and checks them and the memory that they take.
void expect_100_mb_intact(const testing::Ends& ends, const std::function<void(int)>& pause) {
  constexpr int blocks = 100;
  constexpr std::size_t block_size = 1'000'000;
  const std::size_t heap_before = heap_in_use();
  auto writer = beside([&] {
    const Stream stream = must(ends.dialed.open_bi(patience));
    for (int i = 0; i < blocks; ++i) {
      must(stream.send.write_all(numbered_block(i, block_size), patience));
    }
  });
  const Stream stream = must(ends.accepted.accept_bi(patience));
  for (int i = 0; i < blocks; ++i) {
    pause(i);
    ASSERT_LT(heap_in_use(), heap_before + (12 << 20)) << "at block " << i;
    ASSERT_TRUE(stream.recv.read_exact(block_size, patience) == numbered_block(i, block_size)) << i;
  }
  EXPECT_EQ(stream.recv.read(patience), "");
  writer.get();
}

TEST(Connection, Carries100MbThroughPacketLoss) {
  const TwoMachines machines;
  machines.drop_packets(5);
  expect_100_mb_intact(machines.ends, [](int) {});
  EXPECT_FALSE(machines.far.sh("nft list ruleset").contains("packets 0 "));
}

// A few bytes go out from the writer's thread while the loop waits; the loop must still wake to
// send them again when they are lost, long before its keep-alive would.
TEST(Connection, SendsAgainAKeyLostWhileTheLoopWaited) {
  const TwoMachines machines;
  const Stream there = must(machines.ends.dialed.open_bi(patience));
  must(there.send.write_all("hello", patience));
  const Stream here = must(machines.ends.accepted.accept_bi(patience));
  EXPECT_EQ(here.recv.read_exact(5, patience), "hello");
  os::sleep_for(100ms);

  machines.far.drop_packets(100);
  must(there.send.write_all("x", patience));
  os::sleep_for(300ms);
  machines.far.drop_packets(0);
  EXPECT_EQ(here.recv.read(3s), "x");
}

// Each write to a finished stream fails, and takes the loop's free turn on the way: serving there
// takes the requests, the endpoint's call to stop among them. The loop must still hear of it, and
// not sleep on towards its keep-alive. The call is taken so only now and then: hence the rounds.
TEST(Connection, StopsAtOnceWhileAWriterKeepsTakingTheLoopsTurn) {
  const PrivateNetwork network;
  const NetEndpoint acceptor = testing::bind_loopback();
  for (int round = 0; round < 20; ++round) {
    std::optional<NetEndpoint> dialer = testing::bind_loopback();
    const testing::Ends ends = testing::connect_ends(*dialer, acceptor);
    const Stream there = must(ends.dialed.open_bi(patience));
    must(there.send.write_last("hello", patience));
    std::atomic<bool> done = false;
    const auto writer = beside([&] {
      while (!done) std::ignore = there.send.write_all("x", patience);
    });
    os::sleep_for(20ms);

    const os::Instant began = os::now();
    dialer.reset();
    done = true;
    ASSERT_LT(os::now() - began, 2s) << "round " << round;
  }
}

TEST(Connection, Carries100MbToASlowReader) {
  const ConnectedPair pair;
  expect_100_mb_intact(pair.ends, [](int block) { os::sleep_for(block == 1 ? 500ms : 5ms); });
}

TEST(Connection, Carries10000StreamsAndForgetsThem) {
  const ConnectedPair pair;
  constexpr int count = 10'000;
  const std::size_t heap_before = heap_in_use();
  auto echo = beside([&] {
    for (int i = 0; i < count; ++i) {
      const Stream stream = must(pair.ends.accepted.accept_bi(patience));
      must(stream.send.write_all(must(stream.recv.read_to_end(99, patience)), patience));
    }
  });
  std::deque<Stream> open;
  for (int sent = 0, answered = 0; answered < count;) {
    if (sent < count && open.size() < 100) {
      open.push_back(must(pair.ends.dialed.open_bi(patience)));
      must(open.back().send.write_last(std::to_string(sent++), patience));
    } else {
      ASSERT_EQ(open.front().recv.read_to_end(99, patience), std::to_string(answered++));
      open.pop_front();
    }
  }
  echo.get();
  EXPECT_TRUE(os::testing::wait_until([&] { return heap_in_use() < heap_before + (1 << 20); }));
}

// Leaves the stream in one of the ways that there are.
void abandon(Stream stream, int way) {
  std::ignore = stream.send.write_all(std::string(way % 2 == 0 ? 10 : 20'000, 'x'), patience);
  if (way % 3 == 1) stream.send.reset();
  if (way % 5 == 1) std::ignore = stream.recv.read_to_end(SIZE_MAX, 2ms);
}

TEST(Connection, GivesAllCreditBackHoweverStreamsEnd) {
  const TwoMachines machines;
  const auto& [dialed, accepted] = machines.ends;
  machines.drop_packets(5);
  std::vector<Stream> kept;
  {
    const std::jthread acceptor([&, &accepted = accepted](const std::stop_token& stop) {
      for (int way = 0; !stop.stop_requested();) {
        if (auto stream = accepted.accept_bi(10ms)) abandon(*std::move(stream), way++ / 7);
      }
    });
    for (int way = 0; way < 3000; ++way) abandon(must(dialed.open_bi(patience)), way);
    machines.drop_packets(0);

    // Every one of the streams that the peer allows can be open at once, and no more.
    std::vector<Stream> held;
    while (held.size() < 1024) {
      auto stream = dialed.open_bi(patience);
      ASSERT_TRUE(stream) << "after " << held.size();
      held.push_back(*std::move(stream));
    }
    EXPECT_THAT(dialed.open_bi(50ms), FailsWith(ErrorKind::timed_out));
    // The peer learns of these only once they carry something, and by then nobody accepts.
    kept.assign(std::make_move_iterator(held.end() - 15), std::make_move_iterator(held.end()));
  }
  // All of its window comes back too: streams left unread can fill nearly the whole of it.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(kept[i].send.write_last(std::string(1'000'000, 'x'), patience)) << i << " MB";
  }
}

TEST(Connection, HoldsOnlySoMuchForAllItsStreamsAndThenGoesOn) {
  const ConnectedPair pair;
  const std::string block(1'000'000, 'x');
  std::vector<Stream> unread;
  do {
    unread.push_back(must(pair.ends.dialed.open_bi(patience)));
    ASSERT_LT(unread.size(), 20);
  } while (unread.back().send.write_last(block, unread.size() <= 16 ? patience : 200ms));

  // Streams that are dropped unread make room too, however few at a time.
  for (int i = 0; i < 16; ++i) {
    must(pair.ends.accepted.accept_bi(patience));
    // Its end reaches the peer once the drop has been seen to, before the next one.
    ASSERT_EQ(unread[i].recv.read(patience), "") << i;
  }
  for (int i = 0; i < 12; ++i) {
    must(must(pair.ends.dialed.open_bi(patience)).send.write_last(block, patience));
  }
}

TEST(Connection, CloseCarriesItsReasonAndFailsWhatIsPending) {
  const ConnectedPair pair;
  const auto& [dialed, accepted] = pair.ends;
  const Stream stream = must(dialed.open_bi(patience));
  auto reading = beside([&] { return stream.recv.read(patience); });
  auto writing = beside([&] { return stream.send.write_all(std::string(8 << 20, 'x'), patience); });
  auto accepting = beside([&dialed = dialed] { return dialed.accept_bi(patience).error(); });
  const Stream unread = must(accepted.accept_bi(patience));
  EXPECT_EQ(dialed.closed(0s), std::nullopt);

  accepted.close(1, "pairing busy");
  EXPECT_EQ(accepted.closed(0s), (Closure{Cause::closed_here, 1, "pairing busy"}));
  EXPECT_THAT(unread.send.write_all("x", 0s), FailsWith(ErrorKind::connection_aborted));
  EXPECT_THAT(unread.send.finish(), FailsWith(ErrorKind::connection_aborted));

  const Error error{ErrorKind::connection_aborted, "closed by peer: pairing busy (code 1)"};
  EXPECT_EQ(reading.get(), fail(error));
  EXPECT_EQ(dialed.closed(0s), (Closure{Cause::closed_by_peer, 1, "pairing busy"}));
  EXPECT_EQ(writing.get(), fail(error));
  EXPECT_EQ(accepting.get(), error);
  EXPECT_EQ(dialed.open_bi(patience).error(), error);
}

TEST(Connection, DeliversWhatWasWrittenWhenAllHandlesAreDropped) {
  const ConnectedPair pair;
  const std::string message = numbered_block(0, 1'200'000);  // More than the peer takes unread.
  {
    const Connection dialed = must(pair.dialer.connect(pair.acceptor.addr(), patience));
    must(must(dialed.open_bi(patience)).send.write_all(message, patience));
  }
  const Connection accepted = must(pair.acceptor.accept(patience));
  EXPECT_EQ(accepted.closed(100ms), std::nullopt);
  const Stream stream = must(accepted.accept_bi(patience));
  const std::string start = must(stream.recv.read_exact(1'000'000, patience));

  EXPECT_EQ(accepted.closed(patience), Closure{Cause::closed_by_peer});
  EXPECT_TRUE(start + must(stream.recv.read_to_end(SIZE_MAX, 0s)) == message);
}

TEST(Connection, PostsItsTokenForStreamsAndForItsEnd) {
  const ConnectedPair pair;
  const auto& [dialed, accepted] = pair.ends;
  const auto queue = must(ReadyQueue::create());
  accepted.notify(queue, 7);
  EXPECT_TRUE(queue->take(10ms).empty());

  for (int i = 0; i < 3; ++i) must(must(dialed.open_bi(patience)).send.finish());
  dialed.close(0, "");
  int streams = 0;
  while (queue->take(patience).contains(7)) {
    const auto stream = accepted.accept_bi(0s);
    if (!stream && stream.error().kind != ErrorKind::timed_out) break;
    streams += stream ? 1 : 0;
  }
  EXPECT_EQ(streams, 3);
  EXPECT_TRUE(accepted.closed(0s));
}

TEST(Connection, IsKeptAliveUntilThePeerFallsSilent) {
  const TwoMachines machines({.keep_alive = 100ms, .idle_timeout = 1500ms});
  EXPECT_EQ(machines.ends.dialed.closed(2s), std::nullopt);
  machines.drop_packets(100);
  EXPECT_EQ(machines.ends.dialed.closed(patience), Closure{Cause::timed_out});
  EXPECT_EQ(machines.ends.accepted.closed(patience), Closure{Cause::timed_out});
}

TEST(Connection, AnswersOnlyWhileThePeerDoes) {
  const TwoMachines machines;
  const auto& [dialed, accepted] = machines.ends;
  EXPECT_TRUE(dialed.answers(patience));
  EXPECT_TRUE(accepted.answers(patience));
  EXPECT_TRUE(dialed.answered_within(patience));
  // As a peer that has restarted: gone, and nothing has said so.
  machines.drop_packets(100);
  const os::Instant began = os::now();
  EXPECT_FALSE(dialed.answers(300ms));
  EXPECT_GE(os::now() - began, 300ms);
  EXPECT_FALSE(dialed.answered_within(300ms));
  machines.drop_packets(0);
  EXPECT_TRUE(dialed.answers(patience));
  EXPECT_TRUE(dialed.answered_within(patience));
  accepted.close(0, "bye");
  EXPECT_TRUE(dialed.closed(patience));
  EXPECT_FALSE(dialed.answers(patience));
}

// After a long silence, what went unanswered fills the congestion window and the transport's
// timer has backed off: nothing more goes out until it fires. Being asked then, the connection
// says at once that the peer does not answer, so that a caller dials anew instead of waiting.
TEST(Connection, SaysAtOnceThatItCannotAskAPeerThatLeftAWindowUnanswered) {
  const TwoMachines machines;
  const auto& [dialed, accepted] = machines.ends;
  machines.drop_packets(100);
  const Stream stream = must(dialed.open_bi(patience));
  std::ignore = stream.send.write_all(std::string(200'000, 'x'), 200ms);
  ASSERT_TRUE(
      os::testing::wait_until([&] { return dialed.unanswered_for().has_value(); }, patience));
  const os::Instant asked = os::now();
  EXPECT_FALSE(dialed.answers(patience));
  EXPECT_LT(os::now() - asked, 500ms);
  // The connection itself goes on once the peer is heard again.
  machines.drop_packets(0);
  EXPECT_TRUE(os::testing::wait_until([&] { return dialed.answers(200ms); }, patience));
  EXPECT_THAT(must(must(accepted.accept_bi(patience)).recv.read(patience)),
              ::testing::StartsWith("x"));
}

TEST(Connection, RepeatsALostCloseWhenThePeerTalks) {
  const TwoMachines machines;
  machines.drop_packets(100);
  machines.ends.accepted.close(9, "bye");
  machines.drop_packets(0);
  // Any packet of the dialer's can be the one that the close answers, an acknowledgement too, so
  // the close may already be back before this stream is opened.
  if (auto stream = machines.ends.dialed.open_bi(patience)) {
    std::ignore = stream->send.write_all("anybody?", patience);
  }
  EXPECT_EQ(machines.ends.dialed.closed(patience), (Closure{Cause::closed_by_peer, 9, "bye"}));
}

TEST(Connection, FollowsADialerWhoseAddressChanges) {
  const TwoMachines machines;
  const auto& [dialed, accepted] = machines.ends;
  const auto round_trip = [&dialed = dialed, &accepted = accepted] {
    const Stream stream = must(dialed.open_bi(patience));
    must(stream.send.finish());
    must(must(accepted.accept_bi(patience)).send.write_all("here", patience));
    return stream.recv.read_to_end(9, patience);
  };
  EXPECT_EQ(round_trip(), "here");
  machines.near.sh("ip -4 address flush dev eth0; ip address add 192.0.2.9/24 dev eth0");
  EXPECT_EQ(round_trip(), "here");
  EXPECT_THAT(std::get<os::SocketAddr>(*conn_remote_addr(accepted).addrs.begin()).text(),
              ::testing::StartsWith("192.0.2.9:"));
}

}  // namespace
}  // namespace kiv::transport
