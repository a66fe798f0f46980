#include "link/ipc/broker_client.h"

#include <thread>

#include "base/os/poll.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "core/protocol/version.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/stream_reader.h"
#include "link/ipc/testing/fake_broker.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Frame output(std::uint64_t seq, std::uint64_t session = 7) { return OutputEvent{session, seq}; }
Frame chunk(std::uint64_t stream, std::uint64_t seq) { return NetStreamData{stream, seq}; }
Frame presence(std::uint64_t seq) { return NetPresenceEvent{seq}; }

std::string outline(const BrokerEvent& event) {
  if (const auto* e = std::get_if<CodedOutputEvent>(&event))
    return fmt::format("output {}", e->seq);
  if (const auto* e = std::get_if<OutputEvent>(&event)) return fmt::format("raw output {}", e->seq);
  if (const auto* e = std::get_if<NetStreamData>(&event)) return fmt::format("chunk {}", e->seq);
  if (const auto* e = std::get_if<NetStreamEof>(&event)) return fmt::format("end {}", e->stream_id);
  if (const auto* e = std::get_if<NetPresenceEvent>(&event)) return fmt::format("peer {}", e->seq);
  return std::get<Envelope>(event).kind;
}

struct Client : ::testing::Test {
  void send(std::initializer_list<Frame> frames) {
    for (const Frame& frame : frames) broker.send(frame);
  }

  // All that the client reads, faults included, after the broker has sent these.
  std::vector<std::string> reads(std::initializer_list<Frame> frames = {}) {
    send(frames);
    std::vector<std::string> all;
    while (true) {
      const auto event = client.read_event_until(0s);
      const bool goes_on = event || event.error().kind == ErrorKind::output_gap ||
                           event.error().kind == ErrorKind::out_of_sequence ||
                           event.error().kind == ErrorKind::invalid_data;
      if (!goes_on) return all;
      all.push_back(event ? outline(*event) : event.error().text);
    }
  }

  std::string request() {
    const Envelope envelope = broker.receive();
    return envelope.kind + ' ' + json::write(envelope.payload);
  }

  // Has the broker answer the next call with this.
  BrokerClient& answered(const Frame& reply) {
    broker.send(reply);
    return client;
  }

  FakeBroker broker;
  BrokerClient client = broker.connect();
};

TEST_F(Client, ReportsAGapInAControllersOutputUnlessARepaintCoversIt) {
  must(client.attach(7, 5));
  EXPECT_THAT(reads({output(3), output(5), output(7), OutputEvent{7, 9, "", true}, output(10)}),
              ElementsAre("output 5", "output gap: got seq 7 want 6", "output 9", "output 10"));
  EXPECT_EQ(answered(output(12)).read_event_until().error().kind, ErrorKind::output_gap);
  EXPECT_EQ(client.output_cursor(), 11);

  must(client.attach(7, 0));
  EXPECT_THAT(reads({output(40), output(40), output(42)}),
              ElementsAre("output 40", "output gap: got seq 42 want 41"));
}

TEST_F(Client, LetsAViewersOutputJumpAheadButNotBack) {
  must(client.attach_as_viewer(7, 5, "me"));
  EXPECT_EQ(request(),
            R"(subscribe {"session_id":7,"from_seq":5,"intent":"viewer","by":"me","gen":0})");
  EXPECT_THAT(reads({output(4), output(9), output(8), output(2, 8)}),
              ElementsAre("output 9", "output 2"));

  const SessionsReply live{{{.session_id = 7, .resume_seq = 20}}};
  EXPECT_THAT(must(answered(live).resume_session_cursors()), ElementsAre(7));
  EXPECT_THAT(reads({output(19), output(20)}), ElementsAre("output 20"));
  must(client.attach(7, 3));
  EXPECT_THAT(reads({output(2), output(3)}), ElementsAre("output 3"));
}

// Keys go raw only once the broker has said that it reads them: an older one would refuse them.
TEST_F(Client, AsksForRawFramesAndSendsKeysInThemOnceTheBrokerSaysItReadsThem) {
  client.ask_for_raw_frames();
  must(client.attach(7, 0));
  EXPECT_THAT(request(), HasSubstr(R"("raw_frames":true)"));
  must(client.send_input({1, Minter::rc}, "a", false));
  EXPECT_THAT(request(), HasSubstr(R"(input {"session_id":7,"data_b64":"YQ==")"));
  broker.send(SubscribedReply{7, {}, {}, /*raw_frames=*/true});
  EXPECT_TRUE(std::holds_alternative<SubscribedReply>(must(client.read_event_until(patience))));

  must(client.send_input({2, Minter::rc}, "b", false));
  Envelope keys = broker.receive();
  EXPECT_EQ(must(keys_of(*std::move(keys.raw))).bytes, "b");
  broker.send(raw_frame(OutputEvent{7, 0, "b"}));
  const BrokerEvent echo = must(client.read_event_until(patience));
  EXPECT_EQ(std::get<OutputEvent>(echo).data, "b");
  EXPECT_THAT(reads({raw_frame(OutputEvent{7, 0, "b"}), raw_frame(OutputEvent{7, 2, "c"}),
                     raw_frame(OutputEvent{7, 3, "", /*sync=*/true})}),
              ElementsAre("output gap: got seq 2 want 1", "raw output 3"));
}

// An older broker leaves the subscription's wish unread and goes on in JSON, which then is all
// that it is sent; a raw chunk shows that the broker reads them raw too.
TEST_F(Client, SendsAStreamsBytesRawOnlyOnceTheBrokerHasSentThemSo) {
  must(client.net_stream_subscribe(9, 0));
  EXPECT_EQ(request(), R"(net-stream-subscribe {"stream_id":9,"from_seq":0,"raw_frames":true})");
  EXPECT_THAT(reads({NetStreamData{9, 0, "old"}}), ElementsAre("chunk 0"));
  must(client.net_stream_send(9, "a"));
  EXPECT_EQ(request(), R"(net-stream-send {"stream_id":9,"data_b64":"YQ==","finish":false})");

  EXPECT_THAT(reads({raw_frame(NetStreamData{9, 1, "new"}), raw_frame(NetStreamData{9, 3, ""})}),
              ElementsAre("chunk 1", "stream 9 gap: got seq 3 want 2"));
  EXPECT_TRUE(client.reads_raw_streams());
  must(client.net_stream_send(9, "b", std::nullopt, /*finish=*/true));
  Envelope sent = broker.receive();
  const NetStreamSendReq send = must(stream_send_of(*std::move(sent.raw)));
  EXPECT_EQ(std::tuple(send.stream_id, send.data, send.finish), std::tuple(9, "b", true));
}

TEST_F(Client, FollowsStreamsAndPresenceStrictly) {
  must(client.net_stream_subscribe(9, 100));
  EXPECT_THAT(reads({chunk(9, 99), chunk(9, 100), chunk(9, 102), chunk(4, 50)}),
              ElementsAre("chunk 100", "stream 9 gap: got seq 102 want 101", "chunk 50"));
  EXPECT_EQ(answered(chunk(9, 103)).read_event_until().error().kind, ErrorKind::out_of_sequence);
  EXPECT_TRUE(must(answered(NetStreamUnsubscribed{9, true}).net_stream_unsubscribe(9)));
  EXPECT_THAT(reads({chunk(9, 7)}), ElementsAre("chunk 7"));

  EXPECT_THAT(reads({presence(57), presence(57), presence(59)}),
              ElementsAre("peer 57", "presence gap: got seq 59 want 58"));
  must(client.net_presence_subscribe_tail());
  EXPECT_THAT(reads({presence(3)}), ElementsAre("peer 3"));
}

TEST_F(Client, KeepsWhatFollowedStreamsSendDuringACall) {
  must(client.net_stream_subscribe(9, 0));
  send({chunk(9, 0), output(0), chunk(4, 0), NetStreamEof{4, 1}, chunk(9, 0)});
  must(answered(NetStatusReply{}).net_status());
  send({chunk(9, 1), NetStreamEof{9, 2}});
  must(answered(StallEvictsReply{}).stall_evicts());
  EXPECT_TRUE(client.has_pending());
  EXPECT_THAT(reads({Frame("later")}), ElementsAre("chunk 0", "chunk 1", "end 9", "later"));
}

TEST_F(Client, DoesNotDeliverKeptDataTwiceOrAfterUnsubscribing) {
  const auto keep_first_chunk = [&] {
    must(client.net_stream_subscribe(9, 0));
    send({chunk(9, 0)});
    must(answered(NetStatusReply{}).net_status());
  };
  keep_first_chunk();
  keep_first_chunk();
  EXPECT_THAT(reads(), ElementsAre("chunk 0"));
  keep_first_chunk();
  must(answered(NetStreamUnsubscribed{}).net_stream_unsubscribe(9));
  EXPECT_THAT(reads(), IsEmpty());
}

TEST(Cursors, GiveUpOnlyStreamsThatAreOver) {
  Cursors cursors;
  for (std::uint64_t stream = 1; stream < 10'000; ++stream) {
    cursors.follow_stream(stream, 0);
    if (stream != 1) cursors.note_stream_over(stream);
  }
  const auto followed = [&](std::uint64_t stream) {
    return cursors.followed_stream_of(must(json::read<Envelope>(chunk(stream, 0).body())));
  };
  EXPECT_TRUE(followed(1));
  EXPECT_FALSE(followed(2));
  EXPECT_TRUE(followed(9'999));
}

TEST_F(Client, ReadsOnAfterAnEventThatDoesNotDecode) {
  // Output is passed on as it was encoded: its bytes are for the one who shows them to decode.
  const json::Object no_bytes{{"session_id", 7}, {"seq", 0}};
  EXPECT_THAT(reads({Frame("output", no_bytes), Frame("exit", json::Object{}), output(1)}),
              ElementsAre("missing field `data_b64`", "missing field `session_id`", "output 1"));
}

TEST_F(Client, WaitsOnAnotherDescriptorTooAndStarvesNeither) {
  const auto keyboard = must(os::Waker::create());
  EXPECT_THAT(client.read_event_or({keyboard.fd()}, 1ms), FailsWith(ErrorKind::timed_out));
  const std::jthread typist([&] { keyboard.wake(); });
  EXPECT_FALSE(must(client.read_event_or({keyboard.fd()}, patience)));

  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    send({output(seq), output(seq)});
    EXPECT_FALSE(must(client.read_event_or({keyboard.fd()})));
    EXPECT_EQ(outline(must(client.read_event_or({keyboard.fd()})).value()),
              fmt::format("output {}", seq));
  }
  broker.hang_up();
  EXPECT_THAT(client.read_event_or({keyboard.fd()}), FailsWith(ErrorKind::unexpected_eof));
}

// The caller learns which of the others woke it, and need not poll them again to find out.
TEST_F(Client, SaysWhichOfTheOthersAreReadable) {
  const auto keyboard = must(os::Waker::create());
  const auto resizes = must(os::Waker::create());
  const auto replies = must(os::Waker::create());
  const auto readable = [&] {
    EXPECT_FALSE(must(client.read_event_or({keyboard.fd(), resizes.fd(), replies.fd()})));
    return client.readable_others();
  };
  resizes.wake();
  EXPECT_EQ(readable(), 0b010U);
  keyboard.wake();
  replies.wake();
  EXPECT_EQ(readable(), 0b111U);
  resizes.clear();
  EXPECT_EQ(readable(), 0b101U);
}

TEST_F(Client, TimesOutAndNoticesALostBroker) {
  client = must(BrokerClient::connect_bounded(broker.socket_name(), 5ms));
  broker.accept();
  EXPECT_EQ(client.sessions().error(),
            (Error{ErrorKind::timed_out, "the broker sent nothing before the deadline"}));
  EXPECT_EQ(client.read_peer_reply_until(client.reply_read_deadline()).error().text,
            "peer reply-read: no progress within budget — dropping peer (the broker sent nothing "
            "before the deadline)");
  request();
  send({Frame("last")});
  broker.hang_up();
  EXPECT_EQ(outline(must(client.read_event_until())), "last");
  EXPECT_EQ(client.read_event_until().error().text, "failed to fill whole buffer");
  EXPECT_EQ(client.read_event_until().error().text, "the connection to the broker has ended");
  EXPECT_THAT(client.send(SessionsReq{}), FailsWith(ErrorKind::broken_pipe));
}

TEST(DroppedClient, ClosesItsConnectionAtOnce) {
  const auto run = os::testing::run_forked([] {
    FakeBroker broker;
    broker.connect(PumpTrace::trace);
    EXPECT_THAT(broker.client().read_frame(0s), FailsWith(ErrorKind::unexpected_eof));
  });
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n");
}

TEST_F(Client, SendsNothingThatItCannotSeeThrough) {
  client = must(BrokerClient::connect(broker.socket_name()));
  broker.accept();
  EXPECT_EQ(client.resize(1, 1), fail(ErrorKind::not_found, "no active session"));
  EXPECT_THAT(client.send_input({}, "x", true), FailsWith(ErrorKind::not_found));
  EXPECT_THAT(client.net_reactor_diag().error().text,
              HasSubstr("reactor diagnostics needs a broker connection with a call bound"));
  EXPECT_THAT(broker.client().read_frame(0s), FailsWith(ErrorKind::timed_out));
}

TEST_F(Client, BindsTheSessionThatItSpawns) {
  send({SpawnConflict{"bob", 3}});
  EXPECT_EQ(must(answered(Spawned{7, 99}).spawn_session_pid({"sh"})).pid, 99);
  EXPECT_THAT(request(), HasSubstr(R"(spawn {"program":"sh")"));
  const auto conflict = must(answered(SpawnConflict{"bob", 3}).spawn_session_fresh_pid({"sh"}));
  EXPECT_EQ(std::get<SpawnConflict>(conflict).session_id, 3);
  EXPECT_THAT(request(), HasSubstr(R"(spawn-fresh {"program":"sh")"));

  must(client.send_input({5, Minter::rc}, "hi", false));
  EXPECT_EQ(request(),
            R"(input {"session_id":7,"data_b64":"aGk=","op_id":5,"minter":"rc","ack":false})");
  must(answered(Spawned{8}).spawn_session_fresh_pid({"sh"}));
  request();
  must(client.resize(24, 80));
  EXPECT_EQ(request(), R"(resize {"session_id":8,"rows":24,"cols":80})");
}

TEST_F(Client, AsksAboutEndpointsAndTheDaemon) {
  EXPECT_EQ(
      must(answered(endpoint_input_done("", mail::Fate::busy)).inject_endpoint("bob", "hi", true)),
      mail::Fate::busy);
  // The broker runs this very build, and so reads it raw.
  const EndpointInputReq input = must(endpoint_input_in(broker.receive()));
  EXPECT_EQ(std::tuple(input.endpoint, input.data, input.native, input.spool_id),
            std::tuple("bob", "hi", true, std::nullopt));
  must(client.teardown_session({}, "bob"));
  EXPECT_EQ(request(), R"(session-teardown {"session_id":null,"endpoint":"bob"})");
  must(client.complete_input_paths({"r"}));
  EXPECT_EQ(request(), R"(user-input-paths-reply {"receipt_id":"r","results":[]})");
  must(answered(SealCeremonyReply{}).seal_ceremony("bob", "home", "hi", {}));
  EXPECT_EQ(request(), R"(seal-ceremony {"endpoint":"bob","subnet":"home","content_b64":"aGk="})");
  EXPECT_TRUE(must(answered(CoordinatorImageAnnounceReply{true}).announce_coordinator_image(2)));
  EXPECT_EQ(request(),
            fmt::format(R"(coordinator-image-announce {{"version":"{}","generation":2}})",
                        product_version));

  EXPECT_EQ(must(answered(UserInputReported{"late"}).report_user_input({})), "late");
  EXPECT_TRUE(must(answered(BrainRestarted{true}).request_brain_restart()));
  EXPECT_EQ(must(answered(CoordinatorImageReply{"1.2"}).coordinator_image_version()), "1.2");
  EXPECT_TRUE(answered(AdapterApplied{}).adapter_apply({}));
  send({output(99)});  // A gap, which is nothing to a probe.
  EXPECT_EQ(must(answered(BrokerImageReply{"1.2"}).broker_image()).value().version, "1.2");
}

TEST_F(Client, AsksTheNetwork) {
  must(answered(NetDialSubmitted{}).submit_dial("a"));
  EXPECT_EQ(request(), R"(net-dial-submit {"addr":"a"})");
  must(answered(NetDialed{}).net_dial("a", Operation{1, Minter::cli}));
  EXPECT_EQ(request(), R"(net-dial {"addr":"a","op_id":1,"minter":"cli"})");
  must(
      answered(NetStreamOpened{}).net_open_stream_classed(2, {}, StreamLifetime::connection_bound));
  EXPECT_EQ(request(), R"(net-stream-open {"conn_id":2,"lifetime":"connection-bound"})");
  EXPECT_FALSE(must(client.net_stream_send(9, "hi", {}, true)));
  EXPECT_EQ(request(), R"(net-stream-send {"stream_id":9,"data_b64":"aGk=","finish":true})");

  send({NetSent{9, 4, false}, NetSent{9, 5, true}});
  EXPECT_TRUE(must(client.net_stream_send(9, "", Operation{5, Minter::pump})).value().applied_now);
  EXPECT_EQ(must(answered(NetStreamOpenerReply{9, "hi"}).net_stream_opener(9)), "hi");
  const json::Value diagnostics = json::Object{{"net_enabled", true}};
  EXPECT_EQ(must(answered(Frame("net-reactor-diag-reply", diagnostics)).net_reactor_diag()),
            diagnostics);
  EXPECT_EQ(std::get<MetMember>(must(answered(MetMember{3}).pair_meet("home", false))).session_id,
            3);
  EXPECT_FALSE(
      std::get<PairJoinReply>(must(answered(PairJoinReply{}).pair_meet("home", false))).ok);
}

TEST_F(Client, PassesARefusalOnAsEachCallMeansIt) {
  const Frame refusal = ErrorEvent{"no {}"};
  EXPECT_EQ(answered(refusal).net_streams().error(), (Error{.text = "no {}"}));
  EXPECT_EQ(answered(refusal).adapter_apply({}).error().text, "no {}");
  EXPECT_EQ(answered(Frame("error")).adapter_apply({}).error().text, "adapter apply failed");
  // Only a daemon that does not know the request is told to be an old one, by kind or by text.
  const Frame unknown = ErrorEvent{R"(unknown command kind "bring-up")"};
  const Frame unknown_by_kind = ErrorEvent{"not known here", Refusal::unknown_command_kind};
  EXPECT_THAT(answered(unknown).bring_up("er", {}).error().text,
              HasSubstr(R"(bring the engine room up (unknown command kind "bring-up") — it )"
                        "predates the bring-up verb."));
  EXPECT_THAT(answered(unknown_by_kind).seal_ceremony("bob", "home", "", {}).error().text,
              HasSubstr("run a seal ceremony (not known here) — it predates the ceremony verb."));
  EXPECT_EQ(answered(refusal).bring_up("er", {}).error().text, "no {}");
  EXPECT_EQ(answered(refusal).seal_ceremony("bob", "home", "", {}).error().text, "no {}");
  EXPECT_FALSE(must(answered(refusal).broker_image()));
  EXPECT_FALSE(must(answered(refusal).coordinator_image_version()));
  EXPECT_FALSE(must(answered(refusal).announce_coordinator_image(1)));
  EXPECT_FALSE(must(answered(refusal).stall_evicts()));
}

// A broker of an older release sends the text alone, as each of its refusals worded it.
TEST_F(Client, TellsARefusalByItsKindAndOneFromAnOlderBrokerByItsText) {
  using enum Refusal;
  const auto later =
      Frame("error", must(json::parse(R"({"message":"no such stream 9","kind":"gone"})")));
  const std::pair<Frame, Refusal> cases[] = {
      {ErrorEvent{"no such stream 9", no_such_stream}, no_such_stream},
      {ErrorEvent{"net-stream-send failed: no such stream 9", other}, other},
      {later, other},
      {ErrorEvent{R"(unknown command kind "net-stream-opener")"}, unknown_command_kind},
      {ErrorEvent{"no such session 9"}, no_such_session},
      {ErrorEvent{"input is controller-exclusive: this rc lease was displaced on session 9"},
       controller_exclusive},
      {ErrorEvent{"resize is controller-exclusive: only the interactive controller may resize"},
       controller_exclusive},
      {ErrorEvent{"a resize transition is already in flight for this session"}, resize_in_flight},
      {ErrorEvent{"resize failed: no such session 9"}, resize_failed},
      {ErrorEvent{"net-stream-send failed: no such stream 9"}, no_such_stream},
      {ErrorEvent{"stream 9 subscriber busy: prior subscriber still draining"}, subscriber_busy},
      {ErrorEvent{"stream 9 lease canceled (subscriber poisoned) — serve leg terminated"},
       lease_canceled},
      {ErrorEvent{"stream-open op already applied but its stream is no longer held (broker "
                  "restarted); retry with a fresh op_id"},
       no_longer_held},
      {ErrorEvent{"no conn 9"}, other},
  };
  for (const auto& [frame, kind] : cases) {
    SCOPED_TRACE(frame.body());
    const Error called = answered(frame).net_streams().error();
    EXPECT_EQ(refusal_of(called), kind);
    auto sent = must(json::read<Envelope>(frame.body()));
    EXPECT_EQ(called.text, must(sent.take<ErrorEvent>()).message);
    EXPECT_EQ(refusal_of(StreamReader(answered(frame), 9).next().error()), kind);
  }
}

}  // namespace
}  // namespace kiv::ipc
