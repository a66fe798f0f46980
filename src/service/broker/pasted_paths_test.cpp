#include "core/home/perch.h"
#include "core/trust/gate.h"
#include "core/trust/node_key.h"
#include "service/broker/testing/test_broker.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TestClient;
using Outcome = peer::InputPathOutcome;

template <class T>
std::string refusal(const Result<T>& result) {
  return result ? "" : result.error().text;
}

struct Receipts : ::testing::Test {
  peer::InputPathRequest ask(std::string_view payload) {
    return must(book.begin("s", payload, conn)).value();
  }

  static constexpr std::uint64_t conn = 3;
  os::testing::FakeClock clock;
  ReceiptBook book{clock};
};

TEST_F(Receipts, OnlyTheOneAskedAnswersOnceInTimeAndAboutWhatWasAsked) {
  const std::string id = ask("see /a and /b").receipt_id;
  const std::uint64_t day_hence = clock.now_ms() + peer::input_reference_ttl_ms;
  const auto served_until = [&](std::uint64_t expires_at_ms) {
    // The controller may answer in another order than it was asked.
    return peer::InputPathReply{
        id, {{"/b", Outcome::Declined{"no"}}, {"/a", Outcome::Registered{"url", expires_at_ms}}}};
  };
  const std::tuple<peer::InputPathReply, std::uint64_t, const char*> refused[] = {
      {{"other"}, conn, "unknown input receipt"},
      {served_until(day_hence), conn + 1, "not from the receipt-bound controller"},
      {{id, {{"/a", Outcome::Missing{}}}}, conn, "paths differ"},
      {{id, {{"/a", Outcome::Missing{}}, {"/a", Outcome::Missing{}}}}, conn, "paths differ"},
      {{id, {{"/a", Outcome::Missing{}}, {"/b", Outcome::Missing{}}, {"/c", Outcome::Missing{}}}},
       conn,
       "paths differ"},
      {served_until(clock.now_ms()), conn, "lifetime is outside"},
      {served_until(day_hence + 1), conn, "lifetime is outside"},
  };
  for (const auto& [reply, from, why] : refused) {
    EXPECT_THAT(refusal(book.complete(reply, from)), HasSubstr(why));
  }

  const Completion completion = must(book.complete(served_until(day_hence), conn));
  EXPECT_THAT(completion.lines, ElementsAre(mail::HelperLine{id, "/a", "url", clock.now_ms()}));
  EXPECT_THAT(completion.notes, ElementsAre("path=/b reason=no"));
  EXPECT_THAT(refusal(book.complete(served_until(day_hence), conn)), HasSubstr("already answered"));
  EXPECT_FALSE(book.close_window(id));

  const std::string late = ask("/c").receipt_id;
  clock.advance(10s);
  EXPECT_THAT(refusal(book.complete({late, {{"/c", Outcome::Missing{}}}}, conn)),
              HasSubstr("past its reply bound"));
  EXPECT_TRUE(book.close_window(late));
}

TEST_F(Receipts, AQuestionIsNotRepeatedWhileItsPathMayBeServed) {
  const std::pair<Outcome, os::Duration> cases[] = {
      {Outcome::Registered{"url", clock.now_ms() + 5000}, 5s},
      {Outcome::Unanswered{"busy"}, 24h},
  };
  for (const auto& [outcome, kept_for] : cases) {
    must(book.complete({ask("/a").receipt_id, {{"/a", outcome}}}, conn));
    clock.advance(kept_for - 1ms);
    EXPECT_FALSE(must(book.begin("s", "/a", conn)));
    clock.advance(1ms);
  }
  book.cancel_unsent(ask("/a").receipt_id);
  must(book.complete({ask("/a").receipt_id, {{"/a", Outcome::Missing{}}}}, conn));
  ask("/a");
  EXPECT_TRUE(must(book.begin("another session", "/a", conn)));
}

TEST_F(Receipts, SixtyFourMayWaitWithFivePathsEach) {
  EXPECT_EQ(refusal(book.begin("s", "no path", conn)), "payload quoted no absolute path");
  const auto first = ask("/1 /2 /3 /4 /5 /6");
  EXPECT_EQ(first.paths.size(), 5);
  for (int i = 1; i < 64; ++i) ask(fmt::format("/{}", i));
  EXPECT_EQ(refusal(book.begin("s", "/more", conn)), "input receipt capacity reached");
  book.close_window(first.receipt_id);
  ask("/more");
}

TEST(PastedPaths, AnAuthenticReportReachesARemoteControllerWhoseAnswerIsRecorded) {
  testing::TestBroker broker;
  const home::Perch perch = broker.home.make_perch("bob", {.session_id = "s"});
  const std::uint64_t soon = broker.home.clock.now_ms() + 1;
  TestClient controller = broker.connect();
  TestClient harness = broker.connect();
  const auto declined = [&](const ipc::UserInputReport& report) {
    return harness.call<ipc::UserInputReported>(report).declined.value_or("");
  };
  const ipc::UserInputReport forged{"bob", "wrong", "/forged", soon};

  EXPECT_EQ(declined(forged), "") << "no session";
  const std::uint64_t id = controller.spawn(testing::shell("exec cat", "bob"));
  EXPECT_EQ(declined(forged), "") << "a controller without a node";
  controller.subscribe({.session_id = id, .by = "far"});
  EXPECT_EQ(declined(forged), "local node identity unavailable");
  must(trust::load_or_create_node_key(broker.home));
  EXPECT_EQ(declined(forged), "report session authentication failed");
  EXPECT_EQ(declined({"bob", "s", "/a", soon - 1}), "input report expired before broker receipt");
  EXPECT_EQ(declined({"bob", "s", "look at /a", soon}), "");

  const auto question =
      must(controller.await(ipc::input_paths_kind).take<peer::InputPathRequest>());
  EXPECT_THAT(question.paths, ElementsAre("/a"));
  for (auto [client, url] : {std::pair(&harness, "forged"), std::pair(&controller, "served")}) {
    const peer::InputPathReply reply{question.receipt_id, {{"/a", Outcome::Registered{url, soon}}}};
    client->send(ipc::Frame(ipc::input_paths_reply_kind, reply));
    client->sync();
  }
  EXPECT_THAT(mail::helperline::read_at(perch),
              ElementsAre(mail::HelperLine{question.receipt_id, "/a", "served", soon - 1}));

  controller.subscribe({.session_id = id,
                        .intent = peer::AttachIntent::take,
                        .by = trust::local_node_hex(broker.home)->str()});
  EXPECT_EQ(declined(forged), "") << "a controller on this node";
}

}  // namespace
}  // namespace kiv::broker
