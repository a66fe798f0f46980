#include "service/live/ingest.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/scoped_env.h"
#include "core/context/testing/test_store.h"
#include "core/trust/node_key.h"

namespace kiv::live {
namespace {

using os::testing::must;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

constexpr std::string_view both_slices =
    "<live-context>mind</live-context><project-context>work</project-context>";

struct Ingest : ::testing::Test {
  std::vector<Ingested> ingest(std::string project = "") {
    return must(ingest_drops({store.home, "bob"_id, std::move(project), 5000, 2000}, drops.path()));
  }
  std::string live_context() { return store.read("a-bob", "live-context.md"); }

  context::testing::TestStore store;
  os::testing::TempDir drops;
};

TEST(CheckpointMarkers, GoWithHalfOfTheSpaces) {
  for (const auto& [text, stripped] : {std::pair{"a !!checkpoint!! b", "a b"},
                                       {"a  !!checkpoint!! b", "a  b"},
                                       {"a    b", "a    b"}}) {
    EXPECT_EQ(strip_checkpoint_markers(text), stripped);
  }
}

TEST_F(Ingest, CommitsBothSlicesUnderAMarker) {
  const std::string node = trust::own_node_hex(store.home).value().str();
  drops.write("bob-commune.md", both_slices);
  drops.write("bob-signoff.md", " !!checkpoint!! ");
  EXPECT_EQ(ingest("app").size(), 2);

  EXPECT_EQ(live_context(), fmt::format("<!-- kiv:source=llm kiv:routed_at_ms=5000 kiv:node={0} "
                                        "kiv:vector={0}:1 -->\nmind",
                                        node));
  EXPECT_THAT(store.read("p-app", "bob/project-context.md"), EndsWith("\nwork"));
  EXPECT_EQ(store.last_message("p-app"), "commune: project (bob)");
  EXPECT_THAT(drops.names(), IsEmpty());
}

TEST_F(Ingest, ParksAProjectSliceUntilThereIsAProject) {
  for (const char* file : {"bob-commune.md", "bob-signoff.md"}) {
    drops.write(file, both_slices);
    for (int pulse = 0; pulse < 2; ++pulse) {
      EXPECT_TRUE(ingest().at(0).deferred);
      ASSERT_THAT(drops.names(), ElementsAre("bob-commune.md"));
      EXPECT_EQ(drops.read("bob-commune.md"), "<project-context>\nwork\n</project-context>\n");
    }
    EXPECT_FALSE(ingest("app").at(0).deferred);
    EXPECT_THAT(store.read("p-app", "bob/project-context.md"), EndsWith("\nwork"));
    EXPECT_THAT(drops.names(), IsEmpty());
  }
}

TEST_F(Ingest, ABriefWrittenDuringTheCommitIsKept) {
  // The agent writes whenever git runs.
  const os::testing::TempDir bin;
  const std::string path = os::env("PATH").value();
  bin.write_script("git", fmt::format("printf newer > {}; PATH='{}' exec git \"$@\"",
                                      drops / "bob-commune.md", path));
  const os::testing::ScopedEnv with_it("PATH", fmt::format("{}:{}", bin.path(), path));

  const std::pair<const char*, std::string> cases[] = {
      {"bob-commune.md", "to be removed"},
      {"bob-commune.md", std::string(both_slices)},
      {"bob-signoff.md", std::string(both_slices) + " "},
  };
  for (const auto& [file, brief] : cases) {
    std::ignore = os::remove_file(drops / "bob-commune.md");
    drops.write(file, brief);
    ingest();
    EXPECT_EQ(drops.read("bob-commune.md"), "newer") << brief;
  }
  EXPECT_TRUE(os::exists(drops / "bob-signoff.md")) << "its project slice has no other place";
}

TEST_F(Ingest, AnUnreadableDropFailsAndStays) {
  drops.write("bob-commune.md", "\xff");
  EXPECT_FALSE(ingest_drops({store.home, "bob"_id}, drops.path()));
  EXPECT_THAT(drops.names(), ElementsAre("bob-commune.md"));
}

TEST_F(Ingest, ADirectWriteHoldsForItsWindow) {
  const Path file = drops / "context.md";
  const auto write = [&](context::MarkerSource source, std::uint64_t now_ms) {
    return must(write_context_joined(store.home, file, "text", {source, now_ms, 2000}));
  };
  using enum context::MarkerSource;
  write(direct, 1000);
  EXPECT_EQ(write(llm, 2999), (WriteOutcome{false, 1000}));
  EXPECT_EQ(write(llm, 3000), (WriteOutcome{true, 3000}));
  EXPECT_EQ(write(llm, 3001), (WriteOutcome{true, 3001}));
}

}  // namespace
}  // namespace kiv::live
