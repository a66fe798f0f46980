#include "service/shell/tunnel_hub.h"

#include <atomic>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>

#include "base/os/fd.h"
#include "base/os/socket.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/testing/streams.h"
#include "service/shell/tunnel_client.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using os::testing::FailsWith;
using os::testing::must;

// Through a stream, as the other side reads it.
ipc::Envelope carried(const ipc::Frame& frame) {
  auto [near, far] = ipc::testing::stream_pair();
  must(far.write_frame(frame));
  return must(near.read_frame(10s));
}

TEST(TunnelFrames, CarryTheBytesAsTheyAreAndRefuseWhatIsNotTheirs) {
  const std::string bytes("\0\xff\r\n\"", 5);
  for (const bool end : {false, true}) {
    ipc::Envelope send = carried(ipc::Frame::raw(raw_body(TunnelSendReq{7, bytes, end})));
    EXPECT_TRUE(send.is<TunnelSendReq>());
    const TunnelSendReq request = must(tunnel_send_of(*send.raw));
    EXPECT_EQ(std::tuple(request.stream_id, request.data, request.finish),
              std::tuple(7, bytes, end));
    ipc::Envelope result =
        carried(ipc::Frame::raw(raw_body(TunnelRecvResult{.data = bytes, .finished = end})));
    EXPECT_TRUE(result.is<TunnelRecvResult>());
    const TunnelRecvResult received = must(recv_result_of(*result.raw));
    EXPECT_EQ(std::tuple(received.data, received.finished), std::tuple(bytes, end));
    EXPECT_THAT(tunnel_send_of(*result.raw), FailsWith(ErrorKind::invalid_data));
    EXPECT_THAT(recv_result_of(*send.raw), FailsWith(ErrorKind::invalid_data));
  }
  const ipc::RawBody odd[] = {{.letter = 't', .flags = 0x02},
                              {.letter = 'r', .number = 1},
                              {.letter = 'r', .session_id = 7}};
  for (const ipc::RawBody& body : odd) {
    EXPECT_THAT(tunnel_send_of(body), FailsWith(ErrorKind::invalid_data));
    EXPECT_THAT(recv_result_of(body), FailsWith(ErrorKind::invalid_data));
  }
}

TEST(TunnelHub, ResolvesOnlyUnderTheTokenOfTheLivePair) {
  TunnelHub hub;
  const TunnelStreams first = hub.ensure("bob", "term-0", "A");
  EXPECT_EQ(hub.resolve("bob", "term-0", TunnelEnd::owner, "A"), first.owner);
  EXPECT_EQ(hub.resolve("bob", "term-0", TunnelEnd::shell, "A"), first.shell);
  EXPECT_EQ(hub.resolve("bob", "term-0", TunnelEnd::shell, "B"), std::nullopt);
  EXPECT_EQ(hub.resolve("bob", "term-1", TunnelEnd::shell, "A"), std::nullopt);

  // The replaced pair's streams are gone, not merely unreachable.
  const TunnelStreams second = hub.ensure("bob", "term-0", "B");
  EXPECT_NE(second.owner, first.owner);
  EXPECT_EQ(hub.resolve("bob", "term-0", TunnelEnd::owner, "A"), std::nullopt);
  EXPECT_EQ(hub.send(first.owner, "x", false).error().kind, ErrorKind::not_found);
  EXPECT_EQ(hub.recv(first.shell).error().kind, ErrorKind::not_found);
  EXPECT_EQ(hub.send(12345, "x", false).error().kind, ErrorKind::not_found);

  hub.clear("bob", "term-0");
  EXPECT_EQ(hub.resolve("bob", "term-0", TunnelEnd::owner, "B"), std::nullopt);
  EXPECT_EQ(hub.recv(second.shell).error().kind, ErrorKind::not_found);
}

TEST(TunnelHub, BytesCrossInOrderAndTheEndIsSeenOnceDrained) {
  TunnelHub hub({.recv_wait = 10ms});
  const TunnelStreams pair = hub.ensure("bob", "term-0", "A");
  must(hub.send(pair.owner, "ab", false));
  must(hub.send(pair.owner, "cd", true));
  must(hub.send(pair.shell, "back", false));
  EXPECT_EQ(hub.send(pair.owner, "late", false).error().text, "the stream has ended");

  const Received shell_side = must(hub.recv(pair.shell));
  EXPECT_EQ(shell_side.bytes, "abcd");
  EXPECT_TRUE(shell_side.finished);
  EXPECT_EQ(must(hub.recv(pair.owner)).bytes, "back");
  EXPECT_FALSE(must(hub.recv(pair.owner)).finished);
}

TEST(TunnelHub, AWriterWaitsForRoomAndGivesUpAtItsDeadline) {
  TunnelHub hub({.queue_bytes = 4, .send_patience = 50ms, .recv_wait = 10ms});
  const TunnelStreams pair = hub.ensure("bob", "term-0", "A");
  must(hub.send(pair.owner, "1234", false));
  EXPECT_EQ(hub.send(pair.owner, "5", false).error().kind, ErrorKind::timed_out);

  TunnelHub patient({.queue_bytes = 4, .send_patience = 10s, .recv_wait = 10ms});
  const TunnelStreams streams = patient.ensure("bob", "term-0", "A");
  must(patient.send(streams.owner, "1234", false));
  std::thread reader([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(must(patient.recv(streams.shell)).bytes, "1234");
  });
  must(patient.send(streams.owner, "5", false));
  reader.join();
  EXPECT_EQ(must(patient.recv(streams.shell)).bytes, "5");
}

TEST(TunnelSocket, StreamsAnInputLargerThanTheQueueThroughTheDaemonSide) {
  const home::testing::TestHome home;
  must(start_tunnel_hub(home, std::make_shared<TunnelHub>()));
  const ShellRef shell{"bob"_perch, "term-0"_perch};
  const TunnelStreams pair = must(tunnel_ensure(home, shell, "tok"));
  EXPECT_EQ(must(tunnel_resolve(home, shell, TunnelEnd::shell, "tok")), pair.shell);
  EXPECT_EQ(must(tunnel_resolve(home, shell, TunnelEnd::shell, "nope")), std::nullopt);

  std::string input(9 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  os::Pipe pipe = must(os::make_pipe());
  std::thread writer([&] {
    must(os::write_all(pipe.writer, input));
    pipe.writer = {};
  });
  std::string received;
  std::thread reader([&] {
    for (const os::Deadline deadline = 60s; !deadline.passed();) {
      Received got = must(tunnel_recv(home, pair.shell));
      received += got.bytes;
      if (got.finished) return;
    }
  });
  EXPECT_EQ(must(tunnel_send_all(home, pair.owner, pipe.reader, true)), input.size());
  writer.join();
  reader.join();
  EXPECT_TRUE(received == input);
  EXPECT_THAT(tunnel_recv(home, 999).error().text, ::testing::HasSubstr("no such tunnel stream"));
}

TEST(TunnelSocket, ASendThatNobodyReadsFailsAndSaysHowMuchWentIn) {
  const home::testing::TestHome home;
  must(start_tunnel_hub(home, std::make_shared<TunnelHub>(
                                  TunnelLimits{.queue_bytes = 1 << 20, .send_patience = 100ms})));
  const TunnelStreams pair = must(tunnel_ensure(home, {"bob"_perch, "term-0"_perch}, "tok"));
  os::Pipe pipe = must(os::make_pipe());
  // A chunk holds 4 MiB, which the empty queue takes whole; the next one waits in vain.
  std::thread writer([&] {
    std::ignore = os::write_all(pipe.writer, std::string(9 << 20, 'x'));  // Cut off below.
    pipe.writer = {};
  });
  const auto sent = tunnel_send_all(home, pair.owner, pipe.reader, false);
  pipe.reader = {};
  writer.join();
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().text, ::testing::StartsWith("send: the other end has read nothing"));
  EXPECT_THAT(sent.error().text, ::testing::EndsWith("(4194304 bytes went in before it)"));
}

// A caller from before raw frames is answered in JSON, as it was.
TEST(TunnelSocket, AnswersAnOlderCallerInJson) {
  const home::testing::TestHome home;
  must(start_tunnel_hub(home, std::make_shared<TunnelHub>(TunnelLimits{.recv_wait = 10ms})));
  const TunnelStreams pair = must(tunnel_ensure(home, {"bob"_perch, "term-0"_perch}, "tok"));
  ipc::FrameStream old = must(ipc::connect_local(ipc::tunnel_socket_name(home), 10s));
  must(old.write_frame(ipc::Frame(
      "tunnel_send", must(json::parse(R"({"stream_id":1,"data_b64":"AP8=","finish":true})")))));
  EXPECT_EQ(json::write(must(old.read_frame(10s)).payload), R"({"raw_frames":true})");
  must(old.write_frame(ipc::Frame("tunnel_recv", must(json::parse(R"({"stream_id":2})")))));
  const ipc::Envelope result = must(old.read_frame(10s));
  EXPECT_FALSE(result.raw);
  EXPECT_EQ(json::write(result.payload), R"({"data_b64":"AP8=","finished":true})");
  EXPECT_EQ(pair.shell, 2);
}

// A hub from before raw frames, which reads and answers JSON alone, until `done` and idle.
Result<> serve_as_an_older_hub(const os::Listener& listener, TunnelHub& hub,
                               const std::atomic<bool>& done) {
  while (true) {
    auto accepted = listener.accept(50ms);
    if (!accepted && done) return {};
    if (!accepted) continue;
    ipc::FrameStream stream(*std::move(accepted));
    KIV_TRY(ipc::recv_hello(stream));
    for (auto request = stream.read_frame(); request; request = stream.read_frame()) {
      if (request->raw) return fail("a raw frame came to an older hub");
      if (request->is<TunnelSendReq>()) {
        const auto sent = KIV_TRY(request->take<TunnelSendReq>());
        KIV_TRY(hub.send(sent.stream_id, sent.data, sent.finish));
        KIV_TRY(stream.write_frame(TunnelSent{}));
      } else if (request->is<TunnelRecvReq>()) {
        const Received got = KIV_TRY(hub.recv(KIV_TRY(request->take<TunnelRecvReq>()).stream_id));
        KIV_TRY(stream.write_frame(TunnelRecvResult{.data = got.bytes, .finished = got.finished}));
      }
    }
  }
}

TEST(TunnelSocket, AClientSpeaksJsonToAnOlderHub) {
  const home::testing::TestHome home;
  TunnelHub hub({.recv_wait = 10ms});
  const TunnelStreams pair = hub.ensure("bob", "term-0", "tok");
  const os::Listener listener = must(os::Listener::bind_abstract(ipc::tunnel_socket_name(home)));
  Result<> served;
  std::atomic<bool> done = false;
  std::thread older([&] { served = serve_as_an_older_hub(listener, hub, done); });

  const std::string input = std::string(1 << 20, 'a') + "\0\xff tail";
  os::Pipe pipe = must(os::make_pipe());
  std::thread writer([&] {
    must(os::write_all(pipe.writer, input));
    pipe.writer = {};
  });
  EXPECT_EQ(must(tunnel_send_all(home, pair.owner, pipe.reader, true)), input.size());
  writer.join();
  std::string received;
  for (bool finished = false; !finished;) {
    Received got = must(tunnel_recv(home, pair.shell));
    received += got.bytes;
    finished = got.finished;
  }
  EXPECT_TRUE(received == input);
  done = true;
  older.join();
  EXPECT_TRUE(served) << served.error().text;
}

}  // namespace
}  // namespace kiv::shell
