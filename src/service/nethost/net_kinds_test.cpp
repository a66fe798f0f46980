// The broker's network kinds over the loopback connection, with no endpoint bound.
#include "service/nethost/net_kinds.h"

#include <functional>

#include "base/os/file.h"
#include "base/os/testing/wait_until.h"
#include "base/text/encoding.h"
#include "core/peer/attach.h"
#include "core/peer/ndjson.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/stream_reader.h"
#include "service/nethost/testing/test_node.h"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;
using ipc::Frame;
using ipc::Minter;
using ipc::StreamLifetime;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::wait_until;
using ::testing::IsEmpty;
using testing::read_to_end;
using ::testing::StartsWith;
using testing::TestNode;

TEST(NetKinds, WithoutAHostOnlyTheReportsAnswer) {
  broker::testing::TestBroker broker;
  add_net_kinds(broker->kinds(), nullptr);
  auto client = broker.connect();

  const auto status = client.call<ipc::NetStatusReply>(ipc::NetStatusReq{});
  EXPECT_FALSE(status.enabled || status.node_id_hex);
  client.send(ipc::NetReactorDiagReq{});
  const json::Value diag = client.await(ipc::net_reactor_diag_reply_kind).payload;
  EXPECT_EQ(diag["net_enabled"], false);
  EXPECT_TRUE(diag["net_canary_age_ms"].is_null());

  const std::pair<Frame, std::string> refusals[] = {
      {ipc::NetStreamsReq{}, "net disabled"},
      {ipc::NetStreamSendReq{}, "net disabled"},
      {ipc::NetPresenceSubscribeReq{}, "net disabled"},
      {ipc::NetDialLoopbackReq{}, "net disabled: this broker was bound without a network host"},
  };
  for (const auto& [request, text] : refusals) EXPECT_EQ(client.refusal_of(request), text);
  EXPECT_THAT(client.refusal_of(Frame("net-stream-send",
                                      json::parse(R"({"stream_id":1,"data_b64":"!!"})").value())),
              StartsWith("bad net-stream-send payload: "));
  EXPECT_THAT(client.refusal_of(Frame::raw({.letter = 's', .session_id = 1, .flags = 0x01})),
              StartsWith("bad net-stream-send payload: "));
  EXPECT_THAT(client.refusal_of(Frame("net-stream-open")),
              StartsWith("bad net-stream-open payload: "));
}

TEST(NetKinds, RefusesWhatItDoesNotHold) {
  TestNode node;
  auto client = node.broker.connect();
  using enum ipc::Refusal;
  const std::tuple<Frame, std::string, ipc::Refusal> refusals[] = {
      {ipc::NetStreamOpenReq{.conn_id = 9}, "no such conn 9", other},
      {ipc::NetStreamOpenReq{.conn_id = 9, .op_id = 1}, "net-stream-open failed: no such conn 9",
       other},
      {ipc::NetStreamSendReq{.stream_id = 9}, "no such stream 9", no_such_stream},
      {ipc::NetStreamSendReq{.stream_id = 9, .op_id = 2},
       "net-stream-send failed: no such stream 9", no_such_stream},
      {ipc::raw_frame(ipc::NetStreamSendReq{.stream_id = 9}), "no such stream 9", no_such_stream},
      {ipc::raw_frame(ipc::NetStreamSendReq{.stream_id = 9, .op_id = 2, .minter = ipc::Minter::rc}),
       "net-stream-send failed: no such stream 9", no_such_stream},
      {ipc::NetStreamSubscribeReq{9}, "no such stream 9", no_such_stream},
      {ipc::NetStreamOpenerReq{9}, "no such stream 9", no_such_stream},
  };
  for (const auto& [request, text, kind] : refusals) {
    const ipc::ErrorEvent refusal = client.refused(request);
    EXPECT_EQ(refusal.message, text);
    EXPECT_EQ(refusal.kind, kind) << text;
  }
}

TEST(NetKinds, ALoopbackStreamCarriesBothWays) {
  TestNode node;
  auto near = node.connect();
  auto far = node.connect();
  const auto self = must(near.net_dial_loopback());
  EXPECT_EQ(self.remote_id_hex, node->node_id().str());
  EXPECT_EQ(must(far.net_dial_loopback()).conn_id, self.conn_id);

  const auto outbound =
      must(near.net_open_stream_classed(self.conn_id, {}, StreamLifetime::durable)).stream_id;
  must(near.net_stream_send(outbound, "hello\nrest", {}, true));
  const auto listed = must(far.net_streams()).streams;
  ASSERT_EQ(listed.size(), 1);
  const StreamId inbound = listed[0].stream_id;
  EXPECT_EQ(listed[0].remote_id_hex, self.remote_id_hex);
  EXPECT_EQ(read_to_end(far, inbound), "hello\nrest");
  EXPECT_EQ(must(far.net_stream_opener(inbound)), "hello");

  must(far.net_stream_send(inbound, "answer", {}, true));
  EXPECT_EQ(read_to_end(near, outbound), "answer");
  EXPECT_FALSE(must(near.net_stream_unsubscribe(inbound)));
  EXPECT_TRUE(must(near.net_stream_unsubscribe(outbound)));

  const auto status = must(near.net_status());
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(std::tuple(status.conn_count, status.streams_held, status.stream_seats),
            std::tuple(1, 2, 1));
}

TEST(NetKinds, AnOperationIsAppliedOnce) {
  TestNode node;
  auto client = node.connect();
  const ConnId conn = must(client.net_dial_loopback()).conn_id;
  const auto open = [&](Minter minter) {
    return client.net_open_stream_classed(conn, ipc::Operation{7, minter}, StreamLifetime::durable);
  };
  const auto first = must(open(Minter::cli));
  const auto again = must(open(Minter::cli));
  EXPECT_TRUE(first.applied_now && !again.applied_now);
  EXPECT_EQ(again.stream_id, first.stream_id);
  EXPECT_NE(must(open(Minter::pump)).stream_id, first.stream_id);

  const ipc::Operation once{8, Minter::cli};
  EXPECT_TRUE(must(client.net_stream_send(first.stream_id, "x", once))->applied_now);
  EXPECT_FALSE(must(client.net_stream_send(first.stream_id, "x", once))->applied_now);
  must(client.net_stream_send(first.stream_id, "", {}, true));
  EXPECT_EQ(read_to_end(client, first.stream_id - 1), "x");

  // As after a restart: the journal knows of it, and the host does not.
  must(node.broker->journal().apply_once({.minter = Minter::rc, .op_id = 7},
                                         ipc::EffectKind::net_send, [] { return Result<>(); }));
  const Error lost = open(Minter::rc).error();
  EXPECT_EQ(lost.text,
            "stream-open op already applied but its stream is no longer held (broker restarted); "
            "retry with a fresh op_id");
  EXPECT_EQ(ipc::refusal_of(lost), ipc::Refusal::no_longer_held);
}

TEST(NetKinds, OnlyAConnectionBoundStreamEndsWithItsOpener) {
  TestNode node;
  auto stays = node.connect();
  const ConnId conn = must(stays.net_dial_loopback()).conn_id;
  StreamId bound = 0;
  StreamId durable = 0;
  {
    auto goes = node.connect();
    bound =
        must(goes.net_open_stream_classed(conn, {}, StreamLifetime::connection_bound)).stream_id;
    durable = must(goes.net_open_stream_classed(conn, {}, StreamLifetime::durable)).stream_id;
    must(goes.net_stream_subscribe(durable, 0));
    must(goes.net_stream_send(bound, "last words"));
  }
  EXPECT_EQ(read_to_end(stays, bound - 1), "last words");
  EXPECT_TRUE(wait_until([&] { return node->streams().stream_counts().held == 3; }));
  EXPECT_EQ(node->streams().stream_counts().seats, 1);
  must(node->streams().send_stream(durable, "still open", false));
}

TEST(NetKinds, ARetiredStreamIsHiddenAndGoesOnceBothSidesHaveEnded) {
  TestNode node;
  auto client = node.connect();
  StreamTable& streams = node->streams();
  const auto [outbound, inbound] = node->connections().open_loopback_pair();

  EXPECT_TRUE(must(client.net_stream_retire_with(inbound, false)));
  EXPECT_FALSE(must(client.net_stream_retire_with(inbound, false)));
  EXPECT_THAT(must(client.net_streams()).streams, IsEmpty());
  EXPECT_THAT(streams.stream_opener(inbound), FailsWith(ErrorKind::not_found));
  must(streams.send_stream(inbound, "late", true));
  EXPECT_EQ(read_to_end(client, outbound), "late");
  EXPECT_EQ(streams.stream_counts().held, 2);

  EXPECT_TRUE(must(client.net_stream_retire_with(outbound, true)));
  EXPECT_TRUE(wait_until([&] { return streams.stream_counts().held == 0; }));
}

TEST(NetKinds, ASubscriberThatFallsBehindLosesItsSeatAndResumesFromTheRing) {
  TestNode node;
  auto client = node.connect();
  StreamTable& streams = node->streams();
  const auto [outbound, inbound] = node->connections().open_loopback_pair();
  const auto block = [](std::size_t i) { return std::string(transport::max_chunk, 'a' + i % 23); };
  const std::size_t blocks = 1600;  // 100 MiB.

  ipc::StreamReader reader(client, inbound);
  must(streams.send_stream(outbound, "first", false));
  EXPECT_EQ(must(reader.next()), "first");
  for (std::size_t i = 0; i < blocks; ++i) {
    must(streams.send_stream(outbound, block(i), i + 1 == blocks));
  }
  EXPECT_EQ(streams.stream_counts().seats, 0);

  for (std::size_t i = 0; i < blocks; ++i) ASSERT_TRUE(must(reader.next()) == block(i)) << i;
  EXPECT_EQ(must(reader.next()), std::nullopt);
}

TEST(StreamTable, APacedStreamHoldsItsWriterUpAndLosesNothing) {
  TestNode node({.op_bound = 100ms});
  auto client = node.connect();
  StreamTable& streams = node->streams();
  const auto [outbound, inbound] =
      node->connections().open_loopback_pair(StreamLifetime::connection_bound);

  // With no subscriber, the opener's ring fills, then the pipe, and then the writer waits.
  const std::string block(transport::max_chunk, 'x');
  std::size_t sent = 0;
  Result<> last;
  for (int i = 0; i < 1000 && last; ++i) {
    last = streams.send_stream(inbound, block, false);
    if (last) sent += block.size();
  }
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error(),
            Error(ErrorKind::other,
                  "broker QUIC op exceeded the 100ms bound (peer unresponsive) — failing as an "
                  "ordinary per-peer error"));

  must(streams.send_stream(inbound, "", true));
  EXPECT_EQ(read_to_end(client, outbound), std::string(sent, 'x'));
}

// A brain's seat in bob's session, on a connection that follows the inbound half of a loopback
// stream, whose outbound half plays the peer that types.
struct StreamKeys : ::testing::Test {
  StreamKeys() {
    node.broker.home.make_perch("bob");
    auto spawner = node.broker.connect();
    session = spawner.spawn(broker::testing::shell(
        fmt::format("stty raw -echo; exec cat > {}", typed_path.string()), "bob"));
    const LoopbackPair pair = node->connections().open_loopback_pair();
    outbound = pair.outbound;
    inbound = pair.inbound;
  }

  // Takes the seat under that generation and follows the stream, as a brain does.
  struct Brain : broker::testing::TestClient {
    Brain(StreamKeys& keys, std::uint64_t gen)
        : TestClient(keys.node.broker.connect()), keys(keys) {
      EXPECT_EQ(subscribe({.session_id = keys.session, .by = "far", .gen = gen}), "controller");
      send(ipc::NetStreamSubscribeReq{keys.inbound, 0});
      sync();
      keys.follower = this;
    }
    Brain(const Brain&) = delete;
    ~Brain() {
      if (keys.follower == this) keys.follower = nullptr;
    }

    StreamKeys& keys;
  };
  Brain brain(std::uint64_t gen) { return Brain(*this, gen); }

  bool grant(broker::testing::TestClient& client, std::uint64_t from_seq) {
    return client.call<ipc::NetStreamKeysGranted>(ipc::NetStreamKeysReq{inbound, session, from_seq})
        .granted;
  }

  // One chunk each, in the ring once this returns and read by the follower, as a brain reads each
  // before it asks from the next: bytes that come while the last chunk still waits for its reader
  // join that chunk.
  void peer_sends(const peer::AttachRecord& record) {
    const std::uint64_t chunks = arrived();
    must(node->streams().send_stream(outbound, peer::encode_line(record), false));
    ASSERT_TRUE(wait_until([&] { return arrived() == chunks + 1; }));
    if (follower) follower->read_chunks_to(inbound, chunks);
  }
  void peer_types(std::string_view keys, std::uint64_t op_id) {
    peer_sends(peer::AttachRecord::Input{text::base64_encode(keys), op_id});
  }

  std::uint64_t arrived() const {
    for (const auto& info : node->streams().inbound_streams()) {
      if (info.stream_id == inbound) return info.next_seq;
    }
    return 0;
  }

  std::string typed() const { return os::read_file(typed_path).value_or(""); }
  // Once it has typed this, all typed before it has reached the program.
  bool typed_is(std::string_view keys, std::string_view last) {
    auto typist = node.broker.connect();
    typist.send(ipc::InputReq{session, text::base64_encode(last)});
    typist.sync();
    return wait_until([&] { return typed().ends_with(last); }) && typed() == keys;
  }

  TestNode node;
  const Path typed_path = node.broker.home / "typed";
  std::uint64_t session = 0;
  std::uint64_t next_op = 1;
  StreamId outbound = 0;
  StreamId inbound = 0;
  broker::testing::TestClient* follower = nullptr;  // Whoever the stream's chunks go to.
};

TEST_F(StreamKeys, AreTypedInOrderFromTheGrantsChunkOnAndOnceEach) {
  auto client = brain(1);
  peer_types("a", 1);
  client.send(ipc::raw_frame(ipc::KeysReq{session, "a", {1, Minter::rc}}));
  peer_types("b", 2);  // Before the grant, but in its chunks.
  auto stranger = node.broker.connect();
  EXPECT_FALSE(grant(stranger, 1));
  EXPECT_FALSE(grant(client, arrived() + 1));
  EXPECT_TRUE(grant(client, 1));
  peer_types("a", 1);
  peer_types("c", 3);
  EXPECT_TRUE(typed_is("abc!", "!"));
}

TEST_F(StreamKeys, StopOnceTheSeatOrTheGrantIsGone) {
  using Client = broker::testing::TestClient;
  auto taker = node.broker.connect();
  const std::pair<std::string, std::function<void(Client&)>> ends[] = {
      {"detached", [&](Client& client) { client.send(ipc::UnsubscribeReq{session}); }},
      {"withdrawn", [&](Client& client) { client.send(ipc::NetStreamKeysWithdrawReq{inbound}); }},
      {"unsubscribed",
       [&](Client& client) {
         client.send(ipc::NetStreamUnsubscribeReq{inbound});
         follower = nullptr;
       }},
      {"followed by another",
       [&](Client&) {
         taker.send(ipc::NetStreamSubscribeReq{inbound, 0});
         follower = &taker;
       }},
      // What follows a request is the brain's to judge, and it may be a viewer's.
      {"asked anew",
       [&](Client&) {
         peer_sends(peer::AttachRecord::Request{.intent = peer::AttachIntent::viewer});
       }},
      {"displaced",
       [&](Client&) {
         EXPECT_EQ(taker.subscribe(
                       {.session_id = session, .intent = peer::AttachIntent::take, .by = "near"}),
                   "took_control");
       }},
  };
  for (const auto& [end, cause] : ends) {
    SCOPED_TRACE(end);
    auto client = brain(1);
    ASSERT_TRUE(grant(client, arrived()));
    peer_types("a", next_op++);
    ASSERT_TRUE(wait_until([&] { return typed().ends_with("a"); }));
    const std::string before = typed();
    cause(client);
    client.sync();
    taker.sync();
    peer_types("x", next_op++);
    EXPECT_TRUE(typed_is(before + "z", "z"));
    if (end == "displaced") {
      const auto lapsed = client.await<ipc::NetStreamKeysLapsed>();
      EXPECT_EQ(lapsed.refusal.kind, ipc::Refusal::controller_exclusive);
    }
  }
}

// A brain that is replaced reads the stream again from its start, and types what it reads.
TEST_F(StreamKeys, AreNotTypedAgainByTheNextBrain) {
  {
    auto first = brain(1);
    peer_sends(peer::AttachRecord::Request{.session_id = session});  // The stream's opener.
    ASSERT_TRUE(grant(first, 0));
    peer_types("a", 1);
    peer_types("b", 2);
    ASSERT_TRUE(wait_until([&] { return typed() == "ab"; }));
  }
  ASSERT_TRUE(wait_until(
      [&] { return !must(node.broker->sessions().get(session))->log->controller().has_value(); }));
  peer_types("x", 3);
  auto second = brain(2);
  for (const auto& [keys, op_id] : {std::pair("a", 1), std::pair("b", 2), std::pair("x", 3)}) {
    second.send(ipc::raw_frame(ipc::KeysReq{session, keys, {std::uint64_t(op_id), Minter::rc}}));
  }
  EXPECT_TRUE(grant(second, arrived()));
  peer_types("c", 4);
  EXPECT_TRUE(typed_is("abxc!", "!"));
}

// A brain's seat in a session that echoes what is typed, on a connection that follows the inbound
// half of a loopback stream; the outbound half plays the peer that reads the attachment's records.
struct StreamOutput : ::testing::Test {
  using Client = broker::testing::TestClient;

  // Keys are typed once the terminal is raw, which its first chunk says: before, the terminal
  // would echo them as well as the program.
  StreamOutput() {
    node.broker.home.make_perch("bob");
    session = spawner.spawn(broker::testing::shell("stty raw -echo; printf .; exec cat", "bob"));
    const auto log = must(node.broker->sessions().get(session))->log;
    EXPECT_TRUE(wait_until([&] { return log->next_seq() == typed; }));
    const LoopbackPair pair = node->connections().open_loopback_pair();
    outbound = pair.outbound;
    inbound = pair.inbound;
    peer.send(ipc::NetStreamSubscribeReq{outbound, 0});
  }

  // Its seat starts with the chunk after the last that was typed.
  Client brain(std::uint64_t gen, peer::AttachIntent intent = peer::AttachIntent::control,
               bool follows = true) {
    auto client = node.broker.connect();
    const auto seat = client.subscribe({.session_id = session,
                                        .from_seq = typed,
                                        .intent = intent,
                                        .by = "far",
                                        .gen = gen,
                                        .raw_frames = true});
    EXPECT_EQ(seat, intent == peer::AttachIntent::viewer ? "viewer" : "controller");
    if (follows) client.send(ipc::NetStreamSubscribeReq{inbound, 0});
    client.sync();
    return client;
  }

  bool grant(Client& client, std::uint64_t from_seq) {
    return client
        .call<ipc::NetStreamOutputGranted>(ipc::NetStreamOutputReq{inbound, session, from_seq})
        .granted;
  }

  // One chunk of output.
  void type(std::string_view key) {
    ++typed;
    spawner.send(ipc::InputReq{session, text::base64_encode(key), std::nullopt, std::nullopt,
                               /*ack=*/false});
  }

  // "seq:data" for each Output record on the stream, up to the one that ends with `last`.
  std::string peer_reads(std::string_view last) {
    std::string seen;
    while (!seen.ends_with(last)) {
      ipc::Envelope frame = peer.next();
      if (!frame.is<ipc::NetStreamData>()) continue;
      for (const auto& record : records.push(must(frame.take<ipc::NetStreamData>()).data)) {
        const auto& output = std::get<peer::AttachRecord::Output>(record);
        if (!seen.empty()) seen += ' ';
        seen += fmt::format("{}:{}", output.seq, must(text::base64_decode(output.data_b64)));
      }
    }
    return seen;
  }

  // The same for the output that reaches the brain, with "lapsed N" for the end of a grant and
  // "exit", up to `last`.
  static std::string brain_reads(Client& client, std::string_view last) {
    std::string seen;
    while (!seen.ends_with(last)) {
      ipc::Envelope frame = client.next();
      std::string item;
      if (frame.raw) {
        const auto output = must(ipc::output_of(*frame.raw));
        item = fmt::format("{}:{}", output.seq, output.data);
      } else if (frame.is<ipc::NetStreamOutputLapsed>()) {
        item = fmt::format("lapsed {}", must(frame.take<ipc::NetStreamOutputLapsed>()).next_seq);
      } else if (frame.is<ipc::ExitEvent>()) {
        item = "exit";
      }
      if (!item.empty()) seen += (seen.empty() ? "" : " ") + item;
    }
    return seen;
  }

  TestNode node;
  Client spawner = node.broker.connect();
  Client peer = node.broker.connect();
  peer::NdjsonDecoder<peer::AttachRecord> records;
  std::uint64_t session = 0;
  std::uint64_t typed = 1;  // The next chunk's number.
  StreamId outbound = 0;
  StreamId inbound = 0;
};

// Whatever ends a grant, the brain hears where it stopped before any output, and nothing is lost
// or sent twice. The key after the end is typed once the broker has handled what ended it: typed
// before, it may take the stream's road still.
TEST_F(StreamOutput, GoesOntoTheStreamUntilItLapsesAndThenToTheBrainFromWhereItStopped) {
  const auto subscribe_anew = [&](Client& client) {
    client.send(ipc::SubscribeReq{
        .session_id = session, .from_seq = typed, .by = "far", .gen = typed, .raw_frames = true});
  };
  const std::pair<std::string, std::function<void(Client&)>> ends[] = {
      {"withdrawn",
       [&](Client& client) { client.send(ipc::NetStreamOutputWithdrawReq{inbound, session}); }},
      {"asked anew", subscribe_anew},
      {"unfollowed", [&](Client& client) { client.send(ipc::NetStreamUnsubscribeReq{inbound}); }},
      {"retired", [&](Client&) { EXPECT_TRUE(node->streams().retire_stream(inbound)); }},
  };
  for (const auto& [end, cause] : ends) {
    SCOPED_TRACE(end);
    auto client = brain(typed + 1);
    const std::uint64_t from = typed;
    EXPECT_FALSE(grant(client, from + 1));
    ASSERT_TRUE(wait_until([&] { return grant(client, from); }));
    type("a");
    EXPECT_EQ(peer_reads("a"), fmt::format("{}:a", from));
    type("b");
    EXPECT_EQ(peer_reads("b"), fmt::format("{}:b", from + 1));
    cause(client);
    client.sync_keeping();
    type("c");
    EXPECT_EQ(brain_reads(client, ":c"), fmt::format("lapsed {} {}:c", from + 2, from + 2));
  }
}

TEST_F(StreamOutput, AnExitComesBehindAllOutput) {
  auto client = brain(1);
  ASSERT_TRUE(wait_until([&] { return grant(client, 1); }));
  type("a");
  EXPECT_EQ(peer_reads("a"), "1:a");
  spawner.send(ipc::KillReq{session});
  EXPECT_EQ(brain_reads(client, "exit"), "lapsed 2 exit");
}

// The seat's output, controller's or viewer's, goes only to a stream that its connection follows.
TEST_F(StreamOutput, IsGrantedOnlyToASeatThatFollowsTheStream) {
  auto stranger = node.broker.connect();
  stranger.send(ipc::NetStreamSubscribeReq{inbound, 0});
  EXPECT_FALSE(grant(stranger, 1));
  auto aside = brain(1, peer::AttachIntent::viewer, /*follows=*/false);
  EXPECT_FALSE(grant(aside, 1));
  auto viewer = brain(1, peer::AttachIntent::viewer);
  ASSERT_TRUE(wait_until([&] { return grant(viewer, 1); }));
  type("v");
  EXPECT_EQ(peer_reads("v"), "1:v");
  EXPECT_EQ(brain_reads(aside, ":v"), "1:v");
}

}  // namespace
}  // namespace kiv::nethost
