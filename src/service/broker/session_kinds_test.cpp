#include "base/os/process_identity.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "base/text/encoding.h"
#include "link/ipc/raw_frames.h"
#include "service/broker/testing/test_broker.h"

namespace kiv::broker {
namespace {

using os::testing::must;
using os::testing::wait_until;
using testing::shell;
using ::testing::StartsWith;
using testing::TestBroker;
using testing::TestClient;

struct SessionKinds : ::testing::Test {
  void start(const std::string& script) {
    broker.home.make_perch("bob");
    id = client.spawn(shell("stty raw -echo; printf '>'; " + script, "bob"));
    client.await_output(">");
  }

  ipc::InputReq input(std::string_view bytes, std::uint64_t op_id,
                      ipc::Minter minter = ipc::Minter::cli) const {
    return {id, text::base64_encode(bytes), op_id, minter};
  }

  TestBroker broker;
  TestClient client = broker.connect();
  std::uint64_t id = 0;
};

TEST_F(SessionKinds, AnOperationIsTypedOnceAndAnAttachmentsOnlyFromTheController) {
  start("exec cat");
  TestClient other = broker.connect();
  EXPECT_TRUE(other.call<ipc::AppliedEvent>(input("a", 9)).applied_now);
  EXPECT_FALSE(other.call<ipc::AppliedEvent>(input("a", 9)).applied_now);
  const ipc::ErrorEvent displaced = other.refused(input("x", 9, ipc::Minter::rc));
  EXPECT_THAT(displaced.message, StartsWith("input is controller-exclusive"));
  EXPECT_EQ(displaced.kind, ipc::Refusal::controller_exclusive);
  EXPECT_TRUE(client.call<ipc::AppliedEvent>(input("b", 9, ipc::Minter::rc)).applied_now);
  client.await_output("b");
  EXPECT_EQ(client.output(), ">ab");
}

// Every byte as it is, and a viewer of JSON frames beside it sees the same.
TEST_F(SessionKinds, ASeatThatAsksForRawFramesTypesAndReadsInThemAlone) {
  start("exec cat");
  TestClient raw = broker.connect();
  TestClient coded = broker.connect();
  const ipc::SubscribeReq asks{.session_id = id, .intent = peer::AttachIntent::viewer};
  EXPECT_FALSE(coded.call<ipc::SubscribedReply>(asks).raw_frames);
  ipc::SubscribeReq raw_asks = asks;
  raw_asks.raw_frames = true;
  EXPECT_TRUE(raw.call<ipc::SubscribedReply>(raw_asks).raw_frames);
  raw.await_output(">");

  const std::string bytes("\xff\x01\xc3\xa9\0", 5);
  raw.send(ipc::raw_frame(ipc::KeysReq{id, bytes, {7, ipc::Minter::cli}, /*ack=*/true}));
  EXPECT_TRUE(raw.await<ipc::AppliedEvent>().applied_now);
  EXPECT_THAT(raw.refusal_of(ipc::Frame("keys", ipc::InputReq{id, "eA=="})),
              StartsWith("keys come in raw frames alone"));
  raw.await_output(bytes);
  coded.await_output(bytes);
  EXPECT_EQ(raw.output(), coded.output());
}

TEST_F(SessionKinds, InputThatFindsNoRoomIsRefusedAndCanBeSentAgain) {
  const os::testing::ScopedEnv depth("KIV_INPUT_QUEUE_DEPTH", "1");
  const Path go = broker.home / "go";
  start(fmt::format("until [ -e {} ]; do sleep 0.01; done; exec tr -d x", go.string()));

  // The writer takes this and sticks in it, and then one more fills the queue.
  client.call<ipc::AppliedEvent>(input(std::string(1 << 20, 'x'), 1));
  const SessionRef session = must(broker->sessions().get(id));
  ASSERT_TRUE(wait_until([&] { return session->input->enqueue_record({"x"}).has_value(); }));

  ipc::InputReq unasked = input("lost", 2);
  unasked.ack = false;
  client.send(unasked);
  client.sync();
  EXPECT_THAT(client.refusal_of(input("again", 3)), StartsWith("input enqueue failed: "));
  EXPECT_EQ(broker.home.info("bob").hosting.input_backpressure, true);

  broker.home.dir.write("go", "");
  ASSERT_TRUE(wait_until([&] {
    client.send(input("again", 3));
    ipc::Envelope answer = client.next();
    return answer.is<ipc::AppliedEvent>() && must(answer.take<ipc::AppliedEvent>()).applied_now;
  }));
  EXPECT_EQ(broker.home.info("bob").hosting.input_backpressure, std::nullopt);
}

TEST_F(SessionKinds, OnlyTheControllerResizesAndAFailureLetsOutputFlowAgain) {
  start("exec cat");
  const ipc::ErrorEvent viewer = broker.connect().refused(ipc::ResizeReq{id, 5, 5});
  EXPECT_THAT(viewer.message, StartsWith("resize is controller-exclusive"));
  EXPECT_EQ(viewer.kind, ipc::Refusal::controller_exclusive);
  const ipc::ErrorEvent too_large = client.refused(ipc::ResizeReq{id, 5, 60'000});
  EXPECT_THAT(too_large.message, StartsWith("resize failed: "));
  EXPECT_EQ(too_large.kind, ipc::Refusal::resize_failed);
  client.type(id, "alive");
  client.await_output("alive");
}

TEST_F(SessionKinds, OutputHeldByAResizeStillComesBeforeTheExit) {
  start("read -r line; printf last");
  const SessionRef session = must(broker->sessions().get(id));
  ASSERT_TRUE(session->log->begin_resize({30, 90}, os::testing::patience));
  client.type(id, "\n");
  ASSERT_TRUE(broker->sessions().wait_removed(id, os::testing::patience));
  ASSERT_TRUE(session->log->wait_for_chunk(1, os::testing::patience));
  session->log->commit_resize();
  client.await<ipc::ExitEvent>();
  EXPECT_THAT(client.output(), ::testing::HasSubstr("last"));
}

TEST_F(SessionKinds, TeardownKillsTheWholeTreeOfTheSessionThatItNames) {
  const std::uint64_t nameless = client.spawn(shell("exec cat"));
  start("trap '' HUP; sleep 600 & echo up; wait");
  client.await_output("up");
  const auto tree = os::process_descendants(must(broker->sessions().get(id))->pty->pid());
  ASSERT_EQ(tree.size(), 1);

  client.send(ipc::TeardownReq{.endpoint = ""});
  client.send(ipc::TeardownReq{.endpoint = "bob"});
  EXPECT_EQ(client.await<ipc::ExitEvent>().session_id, id);
  EXPECT_TRUE(wait_until([&] { return !os::is_process_alive(tree[0]); }));

  client.type(nameless, "spared");
  client.await_output("spared");
  client.send(ipc::TeardownReq{.session_id = nameless});
  EXPECT_EQ(client.await<ipc::ExitEvent>().session_id, nameless);
}

}  // namespace
}  // namespace kiv::broker
