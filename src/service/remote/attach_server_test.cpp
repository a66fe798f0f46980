// The server against a broker whose whole part is written down beforehand.
#include "service/remote/attach_server.h"

#include <optional>
#include <thread>
#include <vector>

#include "base/os/testing/wait_until.h"
#include "base/text/encoding.h"
#include "core/home/testing/test_home.h"
#include "core/trust/testing/access.h"
#include "link/ipc/control_messages.h"
#include "link/ipc/testing/fake_broker.h"

namespace kiv::remote {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using enum peer::AttachIntent;
using Record = peer::AttachRecord;
using Outcome = ipc::SubscribeOutcome;

constexpr std::uint64_t stream_id = 3;
constexpr std::uint64_t session = 7;
const ipc::SubscribedReply granted{session, Outcome::Controller{}};
const ipc::ExitEvent exited{session, 0};

struct Served {
  std::string outcome;
  std::vector<std::string> requests;  // To the session, each as its kind and payload.
  std::string sent;                   // To the peer, with "<end>" where the stream ends.
  std::string control;                // The hooks that ran.
};

class Script {
 public:
  explicit Script(Record::Request request) : opener_(std::move(request)) { peer_sends(opener_); }

  void peer_sends(const Record& record) { peer_sends_together({record}); }
  void peer_sends_together(std::initializer_list<Record> records) {
    std::string chunk;
    for (const Record& record : records) chunk += peer::encode_line(record);
    broker.send(ipc::NetStreamData{stream_id, next_chunk_++, std::move(chunk)});
  }
  void peer_leaves() { broker.send(ipc::NetStreamEof{stream_id, next_chunk_}); }

  Served serve() {
    Served served = serve_uncollected();
    collect(served);
    return served;
  }

  // For a server on a thread of its own, whose requests and sends are collected once it is over.
  Served serve_uncollected() {
    Served served;
    const ControlHooks hooks{[&](const PerchName& id) { served.control += "+" + id.str(); },
                             [&](const PerchName& id) { served.control += "-" + id.str(); }};
    dispatch::InboundStream stream{client_, stream_id, far, 0};
    const auto outcome = serve_attach(home, hooks, stream, {endpoint, session, opener_});
    served.outcome = outcome ? *outcome : "failed: " + outcome.error().text;
    return served;
  }

  void collect(Served& served) {
    drain(broker.client(), served);
    drain(writer(), served);
  }

  // Until the server has sent that to the peer, while another thread plays the broker. The writer's
  // calls that ask whether all is in the stream are answered so.
  void await_sent(Served& served, std::string_view sent) {
    while (!served.sent.contains(sent)) {
      ipc::Envelope frame = must(writer().read_frame(os::testing::patience));
      if (frame.is<ipc::BrokerImageReq>()) {
        must(writer().write_frame(ipc::BrokerImageReply{}));
      } else {
        take(std::move(frame), served);
      }
    }
  }

  // The writer's next word: what it sends to the peer, or "asked" for a call that asks whether all
  // that it sent is in the stream, which `answer_writer` answers.
  std::string writer_says() {
    ipc::Envelope frame = must(writer().read_frame(os::testing::patience));
    if (frame.is<ipc::BrokerImageReq>()) return "asked";
    Served served;
    take(std::move(frame), served);
    return served.sent;
  }
  void answer_writer() { must(writer().write_frame(ipc::BrokerImageReply{})); }

  // What the server sends to the peer next, or the error of waiting for it.
  std::string next_send() {
    auto frame = writer().read_frame(os::testing::patience);
    if (!frame) return frame.error().text;
    Served served;
    take(*std::move(frame), served);
    return served.sent;
  }

  std::string endpoint = "bob";
  home::testing::TestHome home;
  ipc::testing::FakeBroker broker;
  const NodeId far = must(NodeId::parse(std::string(64, 'a')));

 private:
  // The server sends to the peer on a connection of its own, accepted when first looked at.
  ipc::FrameStream& writer() {
    if (!writer_) writer_.emplace(broker.accept_another());
    return *writer_;
  }

  static void drain(ipc::FrameStream& from, Served& served) {
    while (auto frame = from.read_frame(std::chrono::seconds(0))) take(*std::move(frame), served);
  }

  static void take(ipc::Envelope frame, Served& served) {
    if (frame.is<ipc::NetStreamSendReq>()) {
      const auto send = must(frame.take<ipc::NetStreamSendReq>());
      served.sent += send.data + (send.finish ? "<end>" : "");
    } else if (!frame.is<ipc::NetStreamSubscribeReq>()) {
      served.requests.push_back(frame.kind + " " + json::write(frame.payload));
    }
  }

  ipc::BrokerClient client_ = broker.connect();
  std::optional<ipc::FrameStream> writer_;
  const Record opener_;
  std::uint64_t next_chunk_ = 0;
};

auto request(std::string kind, auto... parts) {
  return AllOf(StartsWith(kind + " "), HasSubstr(parts)...);
}

TEST(AttachServer, ViewingAndDrivingAreGatedApart) {
  for (const auto intent : {viewer, control, take}) {
    for (const std::string denied : {"RC_VIEW", "RC_ATTACH"}) {
      Script script({.intent = intent});
      trust::testing::add_rule(
          script.home, "bob",
          trust::testing::deny(trust::Subject::node(script.far.str()), {denied}));
      script.broker.send(exited);
      const Served served = script.serve();
      const bool refused = (intent == viewer) == (denied == "RC_VIEW");
      EXPECT_EQ(served.outcome, refused ? "Refused" : "Exited(Some(0))");
      EXPECT_EQ(served.requests.size(), refused ? 0 : 1);
      EXPECT_EQ(served.sent, refused ? "<end>" : "{\"kind\":\"exit\",\"code\":0}\n<end>");
    }
  }
}

TEST(AttachServer, AViewerNeitherTypesNorTakesControlWithoutTheRightToDrive) {
  Script script({.intent = viewer});
  trust::testing::add_rule(
      script.home, "bob",
      trust::testing::deny(trust::Subject::node(script.far.str()), {"RC_ATTACH"}));
  script.broker.send(ipc::SubscribedReply{session, Outcome::Viewer{}});
  script.peer_sends(Record::Input{"YQ==", 1});
  script.peer_sends(Record::Resize{30, 90});
  script.peer_sends(Record::SealCeremonyCode{.ceremony_id = 1, .code = "123456"});
  script.peer_sends(Record::Request{.intent = take});
  script.peer_sends(Record::Input{"Yg==", 2});
  const Served served = script.serve();
  EXPECT_EQ(served.outcome, "Refused");
  EXPECT_THAT(served.requests, ElementsAre(request("subscribe", "viewer")));
}

TEST(AttachServer, ALaterRequestCannotReachAnotherSession) {
  Script script({.session_id = session, .intent = viewer});
  script.peer_sends(Record::Request{.session_id = 8, .intent = take});
  script.broker.send(ipc::SubscribedReply{session, Outcome::BusyControlled{"x"}});
  const Served served = script.serve();
  EXPECT_THAT(served.requests, ElementsAre(request("subscribe", "\"session_id\":7", "viewer"),
                                           request("subscribe", "\"session_id\":7", "take")));
  EXPECT_EQ(served.outcome, "Refused");
}

// A peer that the gate lets drive the session hears which node holds its controls, as the
// registry tells every member; the engine room's gate tells whoever typed the code why it was not
// enough. A viewer is refused only for the viewers' cap, which names no holder.
TEST(AttachServer, ARefusedSeatSaysWhy) {
  const std::tuple<std::string, peer::AttachIntent, std::string> cases[] = {
      {"bob", control, "{\"kind\":\"controlled\",\"by\":\"desk\"}\n<end>"},
      {"bob", take, "{\"kind\":\"controlled\",\"by\":\"desk\"}\n<end>"},
      {"bob", viewer, "<end>"},
      {"engine-room", control, "{\"kind\":\"notice\",\"text\":\"desk\"}\n<end>"},
  };
  for (const auto& [endpoint, intent, sent] : cases) {
    Script script({.intent = intent});
    script.endpoint = endpoint;
    script.broker.send(ipc::SubscribedReply{session, Outcome::BusyControlled{"desk"}});
    const Served served = script.serve();
    EXPECT_EQ(served.outcome, "Refused");
    EXPECT_EQ(served.sent, sent) << endpoint << " " << peer::intent_name(intent);
  }
}

TEST(AttachServer, WhatComesBeforeTheSeatIsHeldForAControllerAlone) {
  for (const Outcome& outcome : {Outcome(Outcome::TookControl{}), Outcome(Outcome::Viewer{})}) {
    Script script({.gen = 5, .client = peer::AttachClientIdentity{"0.62.9", "linux"}});
    script.peer_sends(Record::Resize{10, 10});
    script.peer_sends(Record::Input{"YQ==", 1});
    script.peer_sends(Record::Resize{30, 90});
    script.peer_sends(Record::Input{"Yg==", 2});
    script.peer_sends(Record::SealCeremonyCode{.ceremony_id = 1, .code = "123456"});
    script.broker.send(ipc::SubscribedReply{session, outcome, "welcome"});
    script.broker.send(ipc::OutputEvent{session, 4, "a"});
    script.broker.send(ipc::DisplacedEvent{session, "other"});
    const Served served = script.serve();
    EXPECT_EQ(served.outcome, "Displaced");
    EXPECT_THAT(served.sent, AllOf(HasSubstr("stranded notice"), HasSubstr("\"YQ==\"")));
    if (std::holds_alternative<Outcome::Viewer>(outcome)) {
      EXPECT_THAT(served.requests, ElementsAre(request("subscribe")));
      EXPECT_THAT(served.control, IsEmpty());
      continue;
    }
    EXPECT_THAT(served.requests,
                ElementsAre(request("subscribe"), request("resize", "90"), request("input", "YQ=="),
                            request("input", "Yg=="), request("net-stream-keys"),
                            request("net-stream-keys-withdraw")));
    EXPECT_THAT(served.sent, HasSubstr("welcome"));
    EXPECT_EQ(served.control, "+bob");
  }
}

TEST(AttachServer, LeavingFreesTheSeatAfterTheLastKeys) {
  Script script({.gen = 5});
  script.peer_sends(Record::Input{"YQ==", 1});
  script.peer_leaves();
  script.broker.send(granted);
  const Served served = script.serve();
  EXPECT_THAT(served.requests, ElementsAre(request("subscribe"), request("input"),
                                           request("unsubscribe", "\"gen\":5")));
  EXPECT_EQ(served.outcome + served.sent + served.control, "Detached<end>+bob-bob");
}

// Then the controller is told, as the output it expects next, that frames were lost, and its
// attachment ends with the seat given up.
TEST(AttachServer, AGapIsResumedWithTheCeremonyFlagUntilThatBringsNothing) {
  Script script({.seal_ceremony = true});
  script.broker.send(granted);
  for (const std::uint64_t seq : {0, 5, 6}) script.broker.send(ipc::OutputEvent{session, seq, "x"});
  script.broker.send(granted);
  for (const std::uint64_t seq : {1, 9}) script.broker.send(ipc::OutputEvent{session, seq, "x"});
  script.broker.send(granted);
  script.broker.send(ipc::OutputEvent{session, 9, "x"});
  const Served served = script.serve();
  EXPECT_THAT(served.requests,
              ElementsAre(request("subscribe"), request("net-stream-keys"),
                          request("subscribe", "\"from_seq\":1", "\"seal_ceremony\":true"),
                          request("subscribe", "\"from_seq\":2", "\"seal_ceremony\":true"),
                          request("unsubscribe"), request("net-stream-keys-withdraw")));
  EXPECT_EQ(served.outcome, "Truncated");
  const std::string notice =
      "\r\n[kiv: output truncated -- controller fell behind the live ring, frames lost]\r\n";
  EXPECT_THAT(served.sent,
              HasSubstr(peer::encode_line(Record{Record::Output{2, text::base64_encode(notice)}}) +
                        "<end>"));
  EXPECT_EQ(served.control, "+bob-bob");
}

// A replay can end in a repeat, such as the repaint after a resize that brought nothing new. What
// came before it must not wait for the session's next event, which may never come.
TEST(AttachServer, OutputFollowedByARepeatIsSentWithoutWaitingForMore) {
  Script script({});
  script.broker.send(granted);
  for (int i = 0; i < 2; ++i) script.broker.send(ipc::OutputEvent{session, 0, "$ "});
  Served served;
  std::thread server([&] { served = script.serve_uncollected(); });
  EXPECT_EQ(script.next_send(), peer::encode_line(Record{Record::Output{0, "JCA="}}));
  script.broker.send(exited);
  server.join();
  script.collect(served);
  EXPECT_EQ(served.outcome, "Exited(Some(0))");
  EXPECT_EQ(served.sent, "{\"kind\":\"exit\",\"code\":0}\n<end>");
}

// The kind decides. A broker of an older release sends none, and is read by its text.
TEST(AttachServer, ARefusalThatOvertakesTheEndingDoesNotHideIt) {
  using enum ipc::Refusal;
  const std::string displaced = "input is controller-exclusive: this rc lease was displaced";
  const std::string in_flight = "a resize transition is already in flight for this session";
  const std::pair<ipc::ErrorEvent, std::string> cases[] = {
      {{"no such session 7", no_such_session}, "Exited(Some(0))"},
      {{displaced, controller_exclusive}, "Exited(Some(0))"},
      {{"resize failed: too large", resize_failed}, "Exited(Some(0))"},
      {{in_flight, resize_in_flight}, "Exited(Some(0))"},
      {{"no such session 7", other}, "failed: no such session 7"},
      {{"out of order", other}, "failed: out of order"},
      {{"no such session 7"}, "Exited(Some(0))"},
      {{displaced}, "Exited(Some(0))"},
      {{"resize failed: too large"}, "Exited(Some(0))"},
      {{"out of order"}, "failed: out of order"},
  };
  for (const auto& [refusal, outcome] : cases) {
    Script script({});
    script.broker.send(granted);
    script.broker.send(refusal);
    script.broker.send(exited);
    EXPECT_EQ(script.serve().outcome, outcome) << refusal.message;
  }
}

TEST(AttachServer, AnEvictedViewerIsRepaintedButNotInATightLoop) {
  Script script({.from_seq = 4, .intent = viewer});
  for (const std::uint64_t id : {7, 8, 7}) script.broker.send(ipc::ViewerEvictedEvent{id});
  script.broker.send(exited);
  const os::Instant began = os::now();
  const auto again = request("subscribe", "\"from_seq\":0", "viewer");
  EXPECT_THAT(script.serve().requests, ElementsAre(request("subscribe"), again, again));
  EXPECT_GE(os::to_ms(os::now() - began), 200);
}

// Past the chunk that the grant starts at, a key is the host's to type once it says so. Until
// then it waits, and it is typed here after all when the host will not, as one of an older
// release says by refusing the request. Once a key has lapsed there, later keys are typed here, to
// be refused as any that follows the loss of the seat.
TEST(AttachServer, KeysPastTheGrantAreTypedHereOnlyWhenTheHostWillNot) {
  const std::string unknown = "unknown command kind \"net-stream-keys\"";
  const std::string displaced = "input is controller-exclusive: this rc lease was displaced";
  enum class Then { host_types, lapses, typed_here };
  const std::tuple<std::string, ipc::Frame, Then> answers[] = {
      {"granted", ipc::NetStreamKeysGranted{stream_id, true}, Then::host_types},
      {"lapsed",
       ipc::NetStreamKeysLapsed{stream_id, {displaced, ipc::Refusal::controller_exclusive}},
       Then::lapses},
      {"not granted", ipc::NetStreamKeysGranted{stream_id, false}, Then::typed_here},
      {"unknown", ipc::ErrorEvent{unknown, ipc::Refusal::unknown_command_kind}, Then::typed_here},
      {"unknown, by its text", ipc::ErrorEvent{unknown}, Then::typed_here},
  };
  for (const auto& [name, answer, then] : answers) {
    SCOPED_TRACE(name);
    Script script({.gen = 5});
    script.peer_sends(Record::Input{"YQ==", 1});
    script.broker.send(granted);
    script.peer_sends(Record::Input{"Yg==", 2});
    script.broker.send(answer);
    script.peer_sends(Record::Input{"Yw==", 3});
    script.broker.send(exited);
    const Served served = script.serve();
    EXPECT_EQ(served.outcome, "Exited(Some(0))");
    const auto typed = request("input", "YQ==");
    const auto asked = request("net-stream-keys", "\"stream_id\":3", "\"from_seq\":2");
    if (then == Then::typed_here) {
      EXPECT_THAT(served.requests, ElementsAre(request("subscribe"), typed, asked,
                                               request("input", "Yg=="), request("input", "Yw==")));
    } else if (then == Then::host_types) {
      EXPECT_THAT(served.requests, ElementsAre(request("subscribe"), typed, asked,
                                               request("net-stream-keys-withdraw")));
    } else {
      EXPECT_THAT(served.requests,
                  ElementsAre(request("subscribe"), typed, asked, request("input", "Yw==")));
    }
  }
}

// The host types no key behind a request that asks for the seat anew: this side types those, and
// asks again. A request that comes before the host has answered waits, with all behind it, so
// that the keys ahead of it are typed once, by whichever side the answer names.
TEST(AttachServer, KeysBehindALaterRequestAreTypedHereInOrder) {
  const auto withdrawn = request("net-stream-keys-withdraw");
  const std::tuple<std::string, bool, bool> cases[] = {
      {"granted before it", true, true},
      {"granted after it", false, true},
      {"refused after it", false, false},
  };
  for (const auto& [name, answered_first, is_granted] : cases) {
    SCOPED_TRACE(name);
    Script script({.gen = 5});
    script.peer_sends(Record::Input{"YQ==", 1});
    script.broker.send(granted);
    script.peer_sends(Record::Input{"Yg==", 2});
    const ipc::NetStreamKeysGranted answer{stream_id, is_granted};
    if (answered_first) script.broker.send(answer);
    script.peer_sends_together({Record::Request{.gen = 6}, Record::Input{"Yw==", 3}});
    if (!answered_first) script.broker.send(answer);
    script.broker.send(exited);
    const Served served = script.serve();
    EXPECT_EQ(served.outcome, "Exited(Some(0))");
    const auto first = request("input", "YQ==");
    const auto asked = request("net-stream-keys", "\"from_seq\":2");
    const auto asked_again = request("net-stream-keys", "\"from_seq\":4");
    const auto anew = request("subscribe", "\"gen\":6");
    const auto last = request("input", "Yw==");
    if (is_granted) {
      EXPECT_THAT(served.requests, ElementsAre(request("subscribe"), first, asked, withdrawn, anew,
                                               last, asked_again, withdrawn));
    } else {
      EXPECT_THAT(served.requests, ElementsAre(request("subscribe"), first, asked,
                                               request("input", "Yg=="), anew, last));
    }
  }
}

// Once all that it wrote is in the stream, the server leaves the seat's output to the broker, and
// takes it up again where the broker says that the grant stopped: the output after that is no gap.
// The server writes it all itself when the broker says "not now" and the output goes on, and when
// an older broker refuses.
TEST(AttachServer, OutputIsLeftToTheBrokerOnceAllThatWasWrittenIsInTheStream) {
  const std::string unknown = "unknown command kind \"net-stream-output\"";
  const std::tuple<std::string, ipc::Frame, std::uint64_t> answers[] = {
      {"granted", ipc::NetStreamOutputGranted{stream_id, true}, 5},
      {"not now", ipc::NetStreamOutputGranted{stream_id, false}, 1},
      {"unknown", ipc::ErrorEvent{unknown, ipc::Refusal::unknown_command_kind}, 1},
  };
  for (const auto& [name, answer, next_seq] : answers) {
    SCOPED_TRACE(name);
    Script script({});
    script.broker.send(granted);
    script.broker.send(ipc::OutputEvent{session, 0, "a"});
    Served served;
    std::thread server([&] { served = script.serve_uncollected(); });
    Served sent;
    std::thread writer([&] { script.await_sent(sent, "<end>"); });
    std::vector<std::string> requests;
    const auto next_request = [&] {
      for (ipc::Envelope frame = script.broker.receive();; frame = script.broker.receive()) {
        if (frame.is<ipc::NetStreamSubscribeReq>()) continue;
        requests.push_back(frame.kind + " " + json::write(frame.payload));
        return requests.back();
      }
    };
    EXPECT_THAT(next_request(), request("subscribe"));
    // It asks from the chunk after the last that it has read.
    std::string asked = next_request();
    const auto asks_output_from = [](const std::string& request, std::string_view seq) {
      return request.starts_with("net-stream-output ") && request.contains(seq);
    };
    for (; !asks_output_from(asked, "\"from_seq\":1"); asked = next_request()) {
      if (asked.starts_with("net-stream-keys ")) {
        script.broker.send(ipc::NetStreamKeysGranted{stream_id, false});
      } else {
        script.broker.send(ipc::NetStreamOutputGranted{stream_id, false});
      }
    }
    EXPECT_THAT(asked, request("net-stream-output", "\"stream_id\":3", "\"from_seq\":1"));
    script.broker.send(answer);
    if (name == "granted") script.broker.send(ipc::NetStreamOutputLapsed{stream_id, next_seq});
    script.broker.send(ipc::OutputEvent{session, next_seq, "f"});
    script.broker.send(exited);
    server.join();
    writer.join();
    script.collect(served);
    EXPECT_EQ(served.outcome, "Exited(Some(0))");
    EXPECT_EQ(sent.sent, peer::encode_line(Record{Record::Output{0, "YQ=="}}) +
                             peer::encode_line(Record{Record::Output{next_seq, "Zg=="}}) +
                             "{\"kind\":\"exit\",\"code\":0}\n<end>");
    requests.insert(requests.end(), served.requests.begin(), served.requests.end());
    EXPECT_THAT(requests, Contains(request("subscribe")).Times(1)) << "no gap was resumed";
  }
}

// The writer's answer speaks only for what it had sent when it was asked: with a send behind the
// call, the server asks again before it leaves the output to the broker.
TEST(AttachServer, AsksForTheOutputOnlyOnceAnAnswerCoversTheLastSend) {
  Script script({});
  script.broker.send(granted);
  script.broker.send(ipc::OutputEvent{session, 0, "a"});
  Served served;
  std::thread server([&] { served = script.serve_uncollected(); });
  const auto next_request = [&] {
    for (ipc::Envelope frame = script.broker.receive();; frame = script.broker.receive()) {
      if (!frame.is<ipc::NetStreamSubscribeReq>())
        return frame.kind + " " + json::write(frame.payload);
    }
  };
  EXPECT_THAT(next_request(), request("subscribe"));
  EXPECT_THAT(next_request(), request("net-stream-keys"));
  script.broker.send(ipc::NetStreamKeysGranted{stream_id, false});
  const auto output = [](std::uint64_t seq, std::string_view data) {
    return peer::encode_line(Record{Record::Output{seq, text::base64_encode(data)}});
  };
  EXPECT_EQ(script.writer_says(), output(0, "a"));
  EXPECT_EQ(script.writer_says(), "asked");
  script.broker.send(ipc::OutputEvent{session, 1, "b"});
  EXPECT_EQ(script.writer_says(), output(1, "b"));
  // However many calls it has made by now, one answer may be the first's.
  std::this_thread::sleep_for(300ms);
  script.answer_writer();
  EXPECT_FALSE(script.broker.client().read_frame(300ms)) << "asked for the output too soon";
  EXPECT_EQ(script.writer_says(), "asked");
  script.answer_writer();
  EXPECT_THAT(next_request(), request("net-stream-output", "\"from_seq\":2"));
  script.broker.send(ipc::NetStreamOutputGranted{stream_id, false});
  script.broker.send(exited);
  server.join();
  script.collect(served);
  EXPECT_EQ(served.outcome, "Exited(Some(0))");
}

}  // namespace
}  // namespace kiv::remote
