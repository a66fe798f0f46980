#include "service/replication/update_feed.h"

#include <gtest/gtest.h>

#include "base/text/encoding.h"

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
