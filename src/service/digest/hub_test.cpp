#include "service/digest/hub.h"

#include <thread>

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "link/ipc/frame_stream.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "service/digest/client.h"

namespace kiv::digest {
namespace {

using namespace std::chrono_literals;
using home::testing::TestHome;
using os::testing::must;

Turn turn(std::string input) { return {.input = std::move(input)}; }

TEST(DigestHub, VersionsEachChangeAndSendsWhatChanged) {
  DigestHub hub;
  const auto channel = make_update_channel();
  const auto gone = make_update_channel();
  EXPECT_EQ(hub.subscribe("bob"_id, channel).version, 0U);
  hub.subscribe("bob"_id, gone);
  gone->close();

  EXPECT_EQ(hub.project_and_publish("bob"_id, {turn("a")}).version, 1U);
  EXPECT_EQ(hub.project_and_publish("bob"_id, {turn("a")}).version, 1U);
  EXPECT_EQ(hub.project_and_publish("bob"_id, {turn("a"), turn("b")}).version, 2U);
  EXPECT_EQ(hub.project_and_publish("bob"_id, {turn("a"), turn("c")}).version, 3U);
  EXPECT_EQ(hub.project_and_publish("bob"_id, {}).version, 4U);
  EXPECT_EQ(hub.project_and_publish("ann"_id, {}).version, 0U);

  std::vector<DigestUpdate> updates;
  while (auto update = channel->receive(0s)) updates.push_back(*update);
  EXPECT_EQ(updates, (std::vector<DigestUpdate>{
                         {1, 0, {turn("a")}},
                         {2, 1, {turn("b")}},
                         {3, 1, {turn("c")}},
                         {4, 0, {}},
                     }));
  EXPECT_EQ(gone->size(), 0U);
}

class DigestSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    must(start_digest_hub(home));
    home.dir.write("fenery/bob/.idle", "");
  }

  void append(std::string_view line) {
    home.dir.write("fenery/bob/digest.log", log += std::string(line) + "\n");
  }

  std::string name() const { return ipc::digest_socket_name(home); }

  TestHome home;
  std::string log;
};

ipc::FrameStream connect(const std::string& name) {
  return must(ipc::connect_local(name, os::Deadline(5s)));
}

DigestUpdate next_delta(ipc::FrameStream& stream) {
  ipc::Envelope frame = must(stream.read_frame(os::Deadline(5s)));
  EXPECT_EQ(frame.kind, delta_kind);
  return must(frame.take<DigestUpdate>());
}

TEST_F(DigestSocket, SnapshotsSubscriptionsAndReprojections) {
  const DigestResult first = must(pull_snapshot(name(), "bob"_id, {}));
  EXPECT_FALSE(first.digest);
  EXPECT_EQ(first.version, 0U);

  ipc::FrameStream follower = connect(name());
  must(follower.write_frame(ipc::Frame(subscribe_kind, DigestReq{"bob"_id})));
  EXPECT_EQ(next_delta(follower), (DigestUpdate{0, 0, {}}));

  append(R"({"role":"input","text":"go"})");
  must(reproject(name(), "bob"_id));
  const DigestUpdate started = next_delta(follower);
  EXPECT_EQ(started.version, 1U);
  EXPECT_EQ(started.turns.size(), 1U);

  // A request with other options changes what every subscriber sees.
  const DigestResult none = must(pull_snapshot(name(), "bob"_id, {.window_turns = 0}));
  EXPECT_EQ(none.version, 2U);
  EXPECT_EQ(none.digest, Digest{});
  EXPECT_EQ(next_delta(follower), (DigestUpdate{2, 0, {}}));

  append(R"({"role":"agent","text":"done"})");
  const DigestResult again = must(pull_snapshot(name(), "bob"_id, {}));
  EXPECT_EQ(again.version, 3U);
  EXPECT_EQ(next_delta(follower).turns, again.digest->turns);
}

TEST_F(DigestSocket, AnswersOnlyRequestsThatRead) {
  ipc::FrameStream stream = connect(name());
  must(stream.write_frame(ipc::Frame("digest_unknown", DigestReq{"bob"_id})));
  must(stream.write_frame(ipc::Frame(snapshot_kind, DigestReq{"bob"_id})));
  EXPECT_EQ(must(stream.read_frame(os::Deadline(5s))).kind, result_kind);

  for (const char* id : {"../x", "./secret"}) {
    ipc::FrameStream refused = connect(name());
    must(refused.write_frame(ipc::Frame(snapshot_kind, json::Object{{"id", id}})));
    EXPECT_THAT(refused.read_frame(os::Deadline(5s)),
                os::testing::FailsWith(ErrorKind::unexpected_eof))
        << id;
  }
  EXPECT_FALSE(std::filesystem::exists(home.dir.path() / "fenery/secret"));
}

}  // namespace
}  // namespace kiv::digest
