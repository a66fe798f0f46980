#include "service/hosting/harness_launch.h"

#include <future>

#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "core/adapter/testing/manifests.h"
#include "core/protocol/testing/names.h"
#include "link/ipc/testing/fake_broker.h"

namespace kiv::hosting {
namespace {

using adapter::testing::manifest_text;
using os::testing::must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::string_view tables = R"(
[session]
self = { command = "agent {id} {session_id} {session_name} {node} {adapter_name}" }
resume = { command = "elsewhere --resume {session_id}" }
[env]
WHO = { direction = "inject", value = "{id} in {adapter_dir}" }
READ = { direction = "read", value = "fallback" }
[message-idle-translation-binary]
command = "translate {adapter_name}"
)";

class HarnessLaunchTest : public ::testing::Test {
 protected:
  os::testing::TempDir dir;
  adapter::Manifest manifest = must(adapter::Manifest::from_toml_str(manifest_text(tables)));
  HarnessLaunch launch{.endpoint = "bob"_id,
                       .adapter = "demo:fast",
                       .session_id = "s1",
                       .manifest = manifest,
                       .cwd = "/srv",
                       .adapter_dir = dir.path(),
                       .node_label = "my desk"};
  ipc::testing::FakeBroker broker;

  // Plays the broker for one launch, and gives what the launch sent. A spawn seats the launcher.
  std::future<std::vector<ipc::Envelope>> answer_with(ipc::Frame reply, bool spawns = false) {
    return std::async(std::launch::async, [this, reply, spawns] {
      broker.accept();
      std::vector<ipc::Envelope> sent{broker.receive()};
      broker.send(reply);
      if (!spawns) return sent;
      // A launch gives up the seat that spawning took, and waits until the broker has done so.
      sent.push_back(broker.receive());
      sent.push_back(broker.receive());
      broker.send(ipc::BrokerImageReply{.version = "1"});
      return sent;
    });
  }
};

TEST(SessionId, OnlySixteenLowerCaseHexDigitsAreProvisional) {
  EXPECT_TRUE(is_provisional_session_id(mint_session_id()));
  EXPECT_NE(mint_session_id(), mint_session_id());
  for (const char* other : {"0123456789ABCDEF", "0123456789abcdef0", "0123456789abcdeg", ""}) {
    EXPECT_FALSE(is_provisional_session_id(other)) << other;
  }
}

TEST_F(HarnessLaunchTest, FillsTheCommandAndEnvironmentAndPrefersShippedPrograms) {
  const std::string agent = dir.write_script("agent", "");
  const std::string translate = dir.write_script("translate", "");
  const ipc::SpawnReq request = must(prepare_harness_spawn(launch));
  EXPECT_EQ(request.program, agent);
  EXPECT_THAT(request.args, ElementsAre("bob", "s1", "bob", "my desk", "demo:fast"));
  EXPECT_THAT(request.env, ElementsAre(Pair("WHO", "bob in " + dir.path().native())));
  EXPECT_THAT(request.translation_binary, Optional(ElementsAre(translate, "demo")));
  EXPECT_EQ(request.cwd, "/srv");

  EXPECT_EQ(read_translation_command(dir.path()), std::nullopt);
  dir.write("manifest.toml", manifest_text(tables));
  EXPECT_EQ(read_translation_command(dir.path()), request.translation_binary);

  launch.resume = true;
  EXPECT_EQ(must(prepare_harness_spawn(launch)).program, "elsewhere");
  manifest.session.resume.reset();
  EXPECT_EQ(must(prepare_harness_spawn(launch)).program, agent);
}

TEST_F(HarnessLaunchTest, SaysWhyNothingCanBeLaunched) {
  const auto refusal = [&] { return prepare_harness_spawn(launch).error().text; };
  launch.node_label = "";
  EXPECT_THAT(refusal(), HasSubstr("node"));
  manifest.session.self->command = " ";
  EXPECT_EQ(refusal(), "empty session command");
  manifest.session.self.reset();
  EXPECT_THAT(refusal(), StartsWith("adapter 'demo:fast' declares no [session.self]"));
  manifest.adapter.kind = adapter::AdapterKind::shell;
  EXPECT_THAT(refusal(), StartsWith("adapter 'demo:fast' is kind=Shell, not a harness"));
}

TEST_F(HarnessLaunchTest, ReportsEachPhase) {
  const auto lines = [](std::initializer_list<std::string_view> phases) {
    std::string pattern;
    for (const auto phase : phases) pattern += fmt::format("ER_LAUNCH_PHASE:bob phase={}\n", phase);
    return MatchesRegex(pattern);
  };
  auto request = answer_with(ipc::Spawned{7, 42}, true);
  CaptureStderr();
  EXPECT_EQ(must(launch_harness_brokered_in(broker.socket_name(), launch)).session_id, 7);
  EXPECT_THAT(GetCapturedStderr(),
              lines({"enter t_ms=[0-9]+ adapter=demo:fast", "prepared t_ms=[0-9]+",
                     "connecting .* program=agent", "connected .*", "requested .*",
                     R"(spawned .* session=7 pid=Some\(42\))"}));
  EXPECT_EQ(request.get().front().kind, "spawn");

  CaptureStderr();
  const auto unreached = launch_harness_brokered_in(ipc::testing::unique_socket_name(), launch);
  EXPECT_THAT(GetCapturedStderr(),
              lines({"enter .*", "prepared .*", "connecting .*", "connect_failed .* err=.*"}));
  EXPECT_THAT(unreached.error().text, StartsWith("broker connect: "));

  request = answer_with(ipc::Spawned{8, 43}, true);
  CaptureStderr();
  EXPECT_EQ(must(launch_harness_brokered_in(broker.socket_name(), launch, LaunchPhases::quiet))
                .session_id,
            8);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(HarnessLaunchTest, AFreshLaunchNeverResumes) {
  launch.resume = true;
  auto request = answer_with(ipc::SpawnConflict{"bob", 3});
  const auto outcome = must(launch_harness_brokered_fresh_in(broker.socket_name(), launch));
  EXPECT_TRUE(std::holds_alternative<ipc::SpawnConflict>(outcome));
  EXPECT_EQ(request.get().front().payload["program"], "agent");

  request = answer_with(ipc::ErrorEvent{"no room"});
  EXPECT_EQ(launch_harness_brokered_fresh_in(broker.socket_name(), launch).error().text,
            "broker spawn: no room");
}

TEST_F(HarnessLaunchTest, TheLauncherLeavesTheSeatBeforeItReturns) {
  const auto kinds_of = [](const std::vector<ipc::Envelope>& sent) {
    std::vector<std::string> kinds;
    for (const ipc::Envelope& frame : sent) kinds.push_back(frame.kind);
    return kinds;
  };
  for (const bool fresh : {false, true}) {
    auto played = answer_with(ipc::Spawned{7, 42}, true);
    if (fresh) {
      EXPECT_TRUE(std::holds_alternative<ipc::Spawned>(
          must(launch_harness_brokered_fresh_in(broker.socket_name(), launch))));
    } else {
      CaptureStderr();
      must(launch_harness_brokered_in(broker.socket_name(), launch));
      GetCapturedStderr();
    }
    const std::vector<ipc::Envelope> sent = played.get();
    EXPECT_THAT(kinds_of(sent),
                ElementsAre(fresh ? "spawn-fresh" : "spawn", "unsubscribe", "broker-image"));
    EXPECT_EQ(sent.at(1).payload["session_id"], 7);
  }
}

}  // namespace
}  // namespace kiv::hosting
