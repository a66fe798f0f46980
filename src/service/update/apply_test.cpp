#include "service/update/apply.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"
#include "service/update/testing/signer.h"

namespace kiv::update {
namespace {

struct Node {
  os::testing::TempDir dir;
  ReleaseCache cache{dir.path() / "releases"};
  Path identity = dir.path() / "identity";
  Path keys = identity / "release-keys.json";
  Path exe = dir.path() / "bin" / "kiv";
  testing::Signer signer;

  Node() {
    signer.trust_in(identity);
    EXPECT_TRUE(os::create_directories(exe.parent_path()));
    EXPECT_TRUE(os::write_file(exe, "old"));
  }
  void stage(std::uint64_t version, std::string_view bytes = "new") {
    ASSERT_TRUE(cache.stage_update_set(signer.sign_set(version, bytes),
                                       {{std::string(this_triple), std::string(bytes)}}));
  }
};

TEST(Apply, SwapsKeepsTheOldAsideAndRecordsAPendingTrial) {
  Node node;
  ASSERT_TRUE(node.cache.record_applied(4));
  node.stage(5);
  const auto outcome = apply_staged_daemonless(node.cache, node.keys, node.exe);
  ASSERT_TRUE(std::holds_alternative<applied::Swapped>(outcome));
  EXPECT_EQ(*os::read_file(node.exe), "new");
  EXPECT_EQ(os::file_info(node.exe)->mode & 0777, 0755u);
  const Path aside = node.exe.parent_path() / "kiv.old-5";
  EXPECT_EQ(*os::read_file(aside), "old");
  EXPECT_EQ(node.cache.applied_state(),
            AppliedRecord(AppliedPending{
                5, aside.string(),
                std::get<AppliedPending>(*node.cache.applied_state()).candidate_started_ms, 4}));
  EXPECT_EQ(node.cache.last_outcome(), "apply-pending");

  // Applying the same staged release again changes nothing.
  EXPECT_TRUE(std::holds_alternative<applied::AlreadyApplied>(
      apply_staged_daemonless(node.cache, node.keys, node.exe)));
}

TEST(Apply, RefusesWhatMustNotRun) {
  {
    Node node;
    EXPECT_TRUE(std::holds_alternative<applied::NothingStaged>(
        apply_staged_daemonless(node.cache, node.keys, node.exe)));
  }
  {
    Node node;
    node.stage(7);
    ASSERT_TRUE(node.cache.record_applied_state(RolledBackRecord{7, 6, "x"}));
    EXPECT_TRUE(std::holds_alternative<applied::Quarantined>(
        apply_staged_daemonless(node.cache, node.keys, node.exe)));
  }
  {
    Node node;
    node.stage(7);
    ASSERT_TRUE(os::write_file(node.cache.artifact_path_for_platform(this_triple), "forged"));
    const auto outcome = apply_staged_daemonless(node.cache, node.keys, node.exe);
    ASSERT_TRUE(std::holds_alternative<applied::Rejected>(outcome));
    EXPECT_TRUE(std::get<applied::Rejected>(outcome).message.starts_with("ArtifactMismatch"));
    EXPECT_EQ(*os::read_file(node.exe), "old");
  }
  {
    Node node;
    node.stage(7);
    ASSERT_TRUE(os::remove_file(node.keys));
    const auto outcome = apply_staged_daemonless(node.cache, node.keys, node.exe);
    ASSERT_TRUE(std::holds_alternative<applied::Rejected>(outcome));
    EXPECT_EQ(std::get<applied::Rejected>(outcome).message,
              "release-keys.json unprovisioned (no trusted keys)");
  }
}

TEST(Apply, AnUnrecordedSwapIsUndone) {
  Node node;
  node.stage(5);
  // A directory where the record goes makes its write fail.
  ASSERT_TRUE(os::create_directories(node.cache.root() / "applied-state.json"));
  const auto outcome = apply_staged_daemonless(node.cache, node.keys, node.exe);
  ASSERT_TRUE(std::holds_alternative<applied::Failed>(outcome));
  EXPECT_TRUE(std::get<applied::Failed>(outcome).message.starts_with("record the pending apply"));
  EXPECT_EQ(*os::read_file(node.exe), "old");
}

}  // namespace
}  // namespace kiv::update
