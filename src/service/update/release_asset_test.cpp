/*
 * Feeds literal JSON to the metadata reader and checks the tag and the per-asset text it yields,
 * without any network.
 */
#include "service/update/release_asset.h"

#include <gtest/gtest.h>

namespace kiv::update {
namespace {

TEST(LatestRelease, TellsEachUploadOfAnAssetFromTheNext) {
  // Unreadable metadata is reported here and then gives an empty text, so the comparisons below
  // still run.
  const auto read = [](std::string_view metadata) {
    const auto latest = read_latest_release(metadata);
    EXPECT_TRUE(latest) << latest.error().text;
    return latest ? latest->upload_of("adapter.kiv") : "";
  };
  const std::string first = read(
      R"({"tag_name": "v1.4", "assets": [{"name": "adapter.kiv", "id": 7, "size": 100,
          "updated_at": "2026-01-01T00:00:00Z"}, {"name": "adapter.kiv.sig", "id": 8}]})");
  EXPECT_EQ(first, R"(id=7 size=100 at="2026-01-01T00:00:00Z")");
  // Uploaded again, the same bytes or not, it is another asset of the release.
  EXPECT_NE(read(R"({"tag_name": "v1.4", "assets": [{"name": "adapter.kiv", "id": 9, "size": 100,
                     "updated_at": "2026-01-01T00:00:00Z"}]})"),
            first);
  EXPECT_EQ(read(R"({"tag_name": "v1.4", "assets": [{"name": "adapter.kiv", "id": 7,
                     "digest": "sha256:ab"}]})"),
            "sha256:ab id=7 size=null at=null");
  // A release that lists only other assets and one with no asset list at all both read as empty.
  EXPECT_EQ(read(R"({"tag_name": "v1.4", "assets": [{"name": "other.kiv", "id": 7}]})"), "");
  EXPECT_EQ(read(R"({"tag_name": "v1.4"})"), "");

  EXPECT_EQ(read_latest_release(R"({"assets": []})").error().text, "release JSON had no tag_name");
  // A bare v1.4 is not JSON, so this fails in the parser, before any tag is looked for.
  EXPECT_FALSE(read_latest_release("v1.4"));
  EXPECT_EQ(read_latest_release(R"({"tag_name": "1.4.0"})")->tag, "1.4.0");
}

}  // namespace
}  // namespace kiv::update
