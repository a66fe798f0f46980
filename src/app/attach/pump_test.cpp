#include "app/attach/pump.h"

#include "app/attach/ending.h"
#include "app/attach/input_paths.h"
#include "app/attach/reconnect.h"
#include "base/os/testing/results.h"
#include "base/os/thread.h"
#include "base/text/encoding.h"
#include "core/home/testing/test_home.h"
#include "core/peer/attach.h"
#include "core/peer/ndjson.h"
#include "link/ipc/testing/fake_broker.h"

namespace kiv::attach {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using enum PumpEnd::Kind;
using Record = peer::AttachRecord;

TEST(DetachKey, IsTakenOutOfWhatIsTyped) {
  const std::pair<std::vector<std::string>, Typed> cases[] = {
      {{"a\002db"}, {"a", true}},
      {{"a\002", "d"}, {"a", true}},
      {{"\002\002d"}, {"\002d"}},
      {{"\002x\002", "D"}, {"\002x\002D"}},
  };
  for (const auto& [chunks, wanted] : cases) {
    bool pending = false;
    Typed all;
    for (const std::string& chunk : chunks) {
      const Typed typed = parse_stdin_chunk(pending, chunk);
      all = {all.bytes + typed.bytes, typed.detach};
    }
    EXPECT_EQ(all, wanted) << chunks[0];
  }
}

// Pipes for a terminal, and the test for the broker.
struct Rig {
  void start(AttachIntent intent = AttachIntent::control) {
    running = must(os::Thread::start("pump", [this, intent] {
      ClientAdvisory advisory({}, std::nullopt, intent);
      end = pump(home, link, intent, console, advisory);
    }));
  }
  PumpEnd finish() {
    running.join();
    return must(end);
  }

  void serve(const Record& record) {
    broker.send(ipc::NetStreamData{link.stream, next_chunk++, peer::encode_line(record)});
  }
  std::string next_sent() { return must(broker.receive().take<ipc::NetStreamSendReq>()).data; }
  void type(std::string_view keys) const { must(os::write_all(keyboard.writer, keys)); }
  // All that was written up to the text, which must come.
  std::string shown_until(std::string_view text) const {
    std::string shown;
    for (char next = 0; !shown.ends_with(text); shown += next) {
      must(os::read_exact(screen.reader, {&next, 1}, 20s));
    }
    return shown;
  }

  ~Rig() { keyboard.writer.reset(); }

  home::testing::TestHome home;
  ipc::testing::FakeBroker broker;
  os::Pipe keyboard = must(os::make_pipe());
  os::Pipe screen = must(os::make_pipe());
  Console console{keyboard.reader, screen.writer};
  Established link{broker.connect(), 3, 100};
  std::uint64_t next_chunk = 0;
  Result<PumpEnd> end;
  os::Thread running;
};

TEST(Pump, RepeatedOutputIsDroppedAndAGapIsNot) {
  Rig rig;
  for (const auto& [seq, data] : {std::pair{4U, "a"}, {4U, "b"}, {9U, "c"}, {5U, "d"}}) {
    rig.serve(Record::Output{seq, text::base64_encode(data)});
  }
  rig.serve(Record::Notice{"hi"});
  rig.serve(Record::Exit{3});
  rig.start();
  EXPECT_EQ(rig.finish(), (PumpEnd{exited, 3}));
  EXPECT_EQ(rig.shown_until("]\r\n"), "ac\r\n[hi]\r\n");
}

TEST(Pump, TellsTheWaysOfLosingAStreamApart) {
  const auto end_stream = [](Rig& rig) { rig.broker.send(ipc::NetStreamEof{3, 0}); };
  const std::tuple<bool, void (*)(Rig&), PumpEnd::Kind> cases[] = {
      {false, end_stream, no_live_session},
      {true, end_stream, severed},
      {true, [](Rig& rig) { rig.broker.send(ipc::NetStreamData{3, 9, "lost some"}); }, severed},
      {true, [](Rig& rig) { rig.broker.hang_up(); }, daemon_dropped},
      {true, [](Rig& rig) { rig.keyboard.writer.reset(); }, detached},
  };
  for (const auto& [after_output, lose, kind] : cases) {
    Rig rig;
    if (after_output) rig.serve(Record::Output{0, "YQ=="});
    lose(rig);
    rig.start();
    EXPECT_EQ(rig.finish().kind, kind);
  }
}

// The engine room's gate gives its reason in a notice before it ends the stream, where a granted
// seat brings its policies after the note.
TEST(Pump, ANoticeBeforeTheSeatIsTheReasonOfARefusal) {
  {
    Rig rig;
    rig.serve(Record::Notice{"that was not one (attempt 2)"});
    rig.broker.send(ipc::NetStreamEof{3, 0});
    rig.start();
    EXPECT_EQ(rig.finish(), (PumpEnd{.kind = refused, .by = "that was not one (attempt 2)"}));
    EXPECT_EQ(closing_line(PumpEnd{.kind = refused, .by = "no code"}, "engine-room", std::nullopt),
              "not attached to 'engine-room': no code");
  }
  Rig rig;
  rig.serve(Record::Notice{"taking its controls."});
  rig.serve(Record::ClientPolicy{});
  rig.broker.send(ipc::NetStreamEof{3, 0});
  rig.start();
  EXPECT_EQ(rig.finish().kind, no_live_session);
  EXPECT_EQ(rig.shown_until("]\r\n"), "\r\n[taking its controls.]\r\n");
}

// The node that holds the controls comes from a peer, and the way to the session is from here.
TEST(Pump, ASeatThatAnotherHoldsIsNamedWithTheWayToWatchOrTakeIt) {
  Rig rig;
  rig.serve(Record::Controlled{"desk\x1b[2J"});
  rig.broker.send(ipc::NetStreamEof{3, 0});
  rig.start();
  const PumpEnd end = rig.finish();
  EXPECT_EQ(end, (PumpEnd{.kind = controlled, .by = "desk\\u{1b}[2J"}));

  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"carol", "beta", "carol@beta"},
      {"lab:carol", "beta", "lab:carol"},
      {"carol@beta", "beta", "carol@beta"},
      {"carol", std::nullopt, "carol"},
  };
  for (const auto& [target, remote, address] : cases) {
    EXPECT_EQ(closing_line(PumpEnd{.kind = controlled, .by = "desk"}, target, remote),
              fmt::format("'{0}' is controlled by desk.\n"
                          "  kiv rc {1} --view   to watch read-only\n"
                          "  kiv rc {1} --take   to take control (kicks desk)",
                          target, address));
  }
}

TEST(Pump, AClosedScreenIsAFailureAndNoReasonToReconnect) {
  os::ignore_sigpipe();
  Rig rig;
  rig.screen.reader.reset();
  rig.serve(Record::Output{0, "YQ=="});
  rig.start();
  rig.running.join();
  EXPECT_THAT(rig.end.error().text, HasSubstr("write: Broken pipe"));
}

TEST(Pump, DeclinesPastedPaths) {
  const std::tuple<AttachIntent, std::size_t, std::string> cases[] = {
      {AttachIntent::viewer, 5, "INPUT_PATH_VIEWER"},
      {AttachIntent::take, 5, "INPUT_PATH_LOCAL_CONTROLLER"},
      {AttachIntent::viewer, 6, "INPUT_PATH_LIMIT"},
  };
  for (const auto& [intent, count, reason] : cases) {
    Rig rig;
    std::vector<std::string> paths{"/1", "/2", "/3", "/4", "/5", "/6"};
    paths.resize(count);
    rig.serve(Record::InputPaths{{.paths = paths}});
    rig.serve(Record::Exit{});
    rig.start(intent);
    EXPECT_THAT(rig.next_sent(), AllOf(HasSubstr(reason), HasSubstr("/5"), Not(HasSubstr("/6"))));
  }
}

TEST(Pump, ServesOnlyThePathsThatTheUserTyped) {
  Rig rig;
  rig.link.remote = "beta";
  rig.start();
  rig.type("look at \x1b[200~/tmp/pasted.txt\x1b[201~\r");
  EXPECT_THAT(rig.next_sent(), HasSubstr("\"kind\":\"input\""));
  rig.serve(Record::InputPaths{{.receipt_id = "r", .paths = {"/etc/shadow", "/tmp/pasted.txt"}}});
  // Nothing answers on this home's seed socket, so the typed path goes unanswered.
  const std::string reply = rig.next_sent();
  EXPECT_THAT(reply, HasSubstr(R"({"path":"/etc/shadow","outcome":{"outcome":"declined",)"
                               R"("reason":"INPUT_PATH_NOT_TYPED"}})"));
  EXPECT_THAT(reply, HasSubstr(R"({"path":"/tmp/pasted.txt","outcome":{"outcome":"unanswered",)"
                               R"("reason":"INPUT_PATH_OWNER_UNANSWERED: Connection refused)"));
  rig.serve(Record::Exit{});
  EXPECT_EQ(rig.finish().kind, exited);
}

TEST(TypedPaths, AreThoseOfLinesAsTheSessionSidePicksThem) {
  TypedPaths typed;
  typed.forwarded("cat /a/one \x1b[A/b/t");
  typed.forwarded("wo\x7f\x7fwo\r");  // Erased and typed again.
  typed.forwarded("\x1b[200~/c/pasted\x1b");
  typed.forwarded("[201~ /1 /2 /3 /4 /5");
  for (const std::string_view path : {"/a/one", "/b/two", "/c/pasted", "/1", "/2", "/3", "/4"}) {
    EXPECT_TRUE(typed.was_typed(path)) << path;
  }
  for (const std::string_view path : {"/5", "/b/t", "/a", "[201~"}) {
    EXPECT_FALSE(typed.was_typed(path)) << path;
  }
}

TEST(Pump, ACeremonyHasTheKeysUntilItIsOver) {
  Rig rig;
  rig.start();
  rig.serve(Record::SealCeremony{8, text::base64_encode("pay 5"), "home"});
  rig.shown_until("pay 5");
  rig.type("123456\r");
  EXPECT_THAT(rig.next_sent(), AllOf(HasSubstr("seal_ceremony_code"), HasSubstr("\"123456\"")));

  rig.serve(Record::SealCeremonyResult{9, "admitted"});
  rig.serve(Record::SealCeremonyResult{8, "refused", "wrong code"});
  rig.serve(Record::Output{0, text::base64_encode("noise")});
  rig.shown_until("noise");
  rig.shown_until("wrong code");

  rig.serve(Record::SealCeremonyResult{8, "throttled", "wait"});
  rig.shown_until("[seal ceremony throttled: wait]");
  rig.type("a");
  EXPECT_EQ(rig.next_sent(), "{\"kind\":\"input\",\"data_b64\":\"YQ==\",\"op_id\":100}\n");
  rig.serve(Record::Displaced{"far"});
  EXPECT_EQ(rig.finish(), (PumpEnd{.kind = displaced, .by = "far"}));
}

TEST(Reconnect, GivesUpAtItsBoundAndBlamesTheDaemonOnlyForALocalSession) {
  for (const std::optional<std::string>& remote : {std::optional<std::string>(), {"beta"}}) {
    Rig rig;
    const auto regained = reconnect(rig.home, {"bob"}, owner_resolver(rig.home), rig.console,
                                    {{severed}, remote, 200ms});
    EXPECT_EQ(regained.error().kind, remote ? severed : daemon_down);
  }
}

}  // namespace
}  // namespace kiv::attach
