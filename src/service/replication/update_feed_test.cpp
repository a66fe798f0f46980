#include "service/replication/update_feed.h"

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "core/home/testing/test_home.h"

namespace kiv::replication {
namespace {

TEST(ArtifactAssembly, TakesOnlyContiguousChunksWithinTheLimit) {
  ArtifactAssembly assembly(8);
  ASSERT_TRUE(assembly.append(0, text::base64_encode("abcd")));
  // A gap, an overlap, or an offset far past the end would all make the peer the judge of how
  // much this node holds.
  for (const std::uint64_t offset : {0ull, 3ull, 5ull, 1ull << 40}) {
    EXPECT_FALSE(assembly.append(offset, text::base64_encode("x"))) << offset;
  }
  EXPECT_FALSE(assembly.append(4, "not base64!"));
  EXPECT_EQ(assembly.append(4, text::base64_encode("efghi")).error().text,
            "artifact larger than 8 bytes");
  ASSERT_TRUE(assembly.append(4, text::base64_encode("efgh")));
  EXPECT_FALSE(assembly.take(9));
}

TEST(ArtifactAssembly, GivesTheWholeArtifact) {
  ArtifactAssembly assembly;
  EXPECT_EQ(*ArtifactAssembly().take(0), "");
  ASSERT_TRUE(assembly.append(0, text::base64_encode("ab")));
  ASSERT_TRUE(assembly.append(2, text::base64_encode("c")));
  EXPECT_EQ(*assembly.take(3), "abc");
}

}  // namespace
}  // namespace kiv::replication

namespace kiv::replication {
namespace {

TEST(UpdateVersions, ReadThreeNumbers) {
  using V = VersionTriple;
  EXPECT_EQ(parse_version("v0.70.0"), (V{0, 70, 0}));
  EXPECT_EQ(parse_version(" 0.70.0 "), (V{0, 70, 0}));
  EXPECT_EQ(parse_version("1.2.3.4"), (V{1, 2, 3}));
  EXPECT_FALSE(parse_version("1.2"));
  EXPECT_FALSE(parse_version("1.2.x"));
}

TEST(UpdateVersions, RowsOfReleasesThisBuildHasReachedAreRetired) {
  const home::testing::TestHome home;
  auto store = *mail::NotifStore::open(home);
  const auto put = [&](std::string id, std::string from, std::string body) {
    mail::NotifRow row{
        {.subnet = "lab", .kind = "consent", .from_id = std::move(from), .body = std::move(body)},
        std::move(id),
        1};
    ASSERT_TRUE(store.merge_row(row));
  };
  put("n:1", "kiv-update", "An kiv-core update v0.69.2 is available.");
  put("n:2", "kiv-update", "An kiv-core update (v0.71.0) is available.");
  put("n:3", "someone", "v0.1.0 is old");
  EXPECT_EQ(retire_passed_update_rows(store, "lab", "0.70.0"), 1u);
  std::string left;
  const auto undismissed = store.undismissed("lab");
  for (const auto& row : *undismissed) left += row.notif_id + ' ';
  EXPECT_EQ(left, "n:2 n:3 ");
}

}  // namespace
}  // namespace kiv::replication
