/*
 * Runs the cache against a temporary directory: an empty one, a staged set signed by a test key,
 * and the records of an apply. Some records are written by hand, to fix how the reader treats JSON
 * that the cache did not write itself.
 */
#include "service/update/release_cache.h"

#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"
#include "service/update/testing/signer.h"

namespace kiv::update {
namespace {

// The root directory itself does not exist here, so each reader meets a missing file.
TEST(ReleaseCache, AnEmptyCacheHasNothing) {
  const os::testing::TempDir dir;
  const ReleaseCache cache(dir.path() / "releases");
  EXPECT_FALSE(cache.staged_update());
  EXPECT_FALSE(cache.applied_state());
  EXPECT_FALSE(cache.applied_version());
  EXPECT_FALSE(cache.last_outcome());
  EXPECT_EQ(cache.load_artifact_for_platform(this_triple).error().text,
            "no complete staged update");
  // This returns nothing to check; it must simply cope with having no bundle to remove.
  cache.clear_staged_docs();
}

TEST(ReleaseCache, StagesASetAndKnowsItsSignedDigest) {
  const os::testing::TempDir dir;
  const ReleaseCache cache(dir.path() / "releases");
  const testing::Signer signer;
  ASSERT_TRUE(
      cache.stage_update_set(signer.sign_set(7, "new"), {{std::string(this_triple), "new"}}));
  const auto staged = cache.staged_update();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->kind, StagedUpdate::Kind::set);
  EXPECT_EQ(cache.staged_version(), 7u);
  EXPECT_EQ(cache.staged_channel(), "stable");
  EXPECT_EQ(*cache.load_artifact_for_platform(this_triple), "new");
  EXPECT_TRUE(cache.staged_artifact_hash(7));
  // Version 7 is staged, so asking for 6 gives nothing, although a digest is there.
  EXPECT_FALSE(cache.staged_artifact_hash(6));

  // A triple cannot leave the artifacts directory.
  EXPECT_EQ(cache.artifact_path_for_platform("../a b").filename(), ".._a_b.bin");

  // Without its artifact the set is no longer staged.
  ASSERT_TRUE(os::remove_file(cache.artifact_path_for_platform(this_triple)));
  // `release.json` is still in place; the missing artifact alone makes the set read as absent.
  EXPECT_FALSE(cache.staged_update());
}

TEST(ReleaseCache, AppliedStateRoundTrips) {
  const os::testing::TempDir dir;
  const ReleaseCache cache(dir.path() / "releases");
  const std::vector<AppliedRecord> records = {
      AppliedPending{8, "/bin/kiv.rollback", 123, 7},
      AppliedPending{8, "/bin/kiv.rollback", 123, std::nullopt},
      Applied{8},
      RolledBackRecord{8, 7, "/bin/kiv.rollback"},
  };
  // Each record replaces the one before it, so a match also shows that nothing of the former is
  // left.
  for (const auto& record : records) {
    ASSERT_TRUE(cache.record_applied_state(record));
    EXPECT_EQ(cache.applied_state(), record);
  }
  // "phase" comes second and prior_version is left out, so neither the order of the members nor
  // that member may matter.
  ASSERT_TRUE(os::write_file(cache.root() / "applied-state.json",
                             R"({"version":3,"phase":"applied-pending","rollback_binary":"b",)"
                             R"("candidate_started_ms":1})"));
  EXPECT_EQ(cache.applied_state(), AppliedRecord(AppliedPending{3, "b", 1, std::nullopt}));
  // The JSON is valid but no alternative is called "later", so the record reads as absent.
  ASSERT_TRUE(os::write_file(cache.root() / "applied-state.json", R"({"phase":"later"})"));
  EXPECT_FALSE(cache.applied_state());

  ASSERT_TRUE(cache.record_applied(8));
  ASSERT_TRUE(cache.record_last_outcome("applied"));
  EXPECT_EQ(cache.applied_version(), 8u);
  EXPECT_EQ(cache.last_outcome(), "applied");
}

}  // namespace
}  // namespace kiv::update
