/*
 * Checks markers and version vectors by tables of input and expected text. Vectors are compared in
 * rendered form, which also pins the order of their keys.
 */
#include "core/context/marker.h"

#include <gtest/gtest.h>

namespace kiv::context {
namespace {

TEST(Marker, ParsesWhatIsAMarkerAndRendersItPlainly) {
  // An empty expectation means that the line is no marker, since render never gives an empty
  // string. In the third case the last time wins, and as -5 is not unsigned the whole marker is
  // refused.
  const std::pair<const char*, const char*> cases[] = {
      {"<!-- kiv:source=direct kiv:routed_at_ms=5 kiv:node=n kiv:vector=b:2,a:1 -->\r\nbody",
       "<!-- kiv:source=direct kiv:routed_at_ms=5 kiv:node=n kiv:vector=a:1,b:2 -->"},
      {" <!--kiv:routed_at_ms=x kiv:x=1 \xff kiv:node= kiv:source=llm kiv:routed_at_ms=+5--> ",
       "<!-- kiv:source=llm kiv:routed_at_ms=5 kiv:node= -->"},
      {"<!-- kiv:source=llm kiv:routed_at_ms=5 kiv:routed_at_ms=-5 -->", ""},
      {"<!-- kiv:source=LLM kiv:routed_at_ms=5 -->", ""},
      {"<!-- kiv:routed_at_ms=5 -->", ""},
      {"prose\n<!-- kiv:source=llm kiv:routed_at_ms=5 -->", ""},
      {"<!-->", ""},
  };
  for (const auto& [content, expected] : cases) {
    const auto marker = Marker::parse_content(content);
    EXPECT_EQ(marker ? marker->render() : "", expected) << content;
  }
}

TEST(VersionVector, SkipsBadPairsAndNeverFalls) {
  // The later a:7 replaces a:9. A pair is split at its last colon, so d:e is a key. The last
  // number is one more than 64 bits can hold, and its pair is skipped.
  auto vector = VersionVector::parse("a:9,b:x,:3,c, a : 7 ,d:e:1,f:18446744073709551616");
  EXPECT_EQ(vector.render(), "a:7,d:e:1");
  // Bumping to 3 leaves a at 7, and the join below takes the larger count for each key.
  vector.bump("a", 3);
  EXPECT_EQ(VersionVector::join(vector, VersionVector::parse("d:e:4,z:0")).render(),
            "a:7,d:e:4,z:0");
}

TEST(VersionVector, DecidesAMerge) {
  using enum MergeDecision;
  // Local comes first, then incoming. A key with count 0 is still more than no key, so a:1,b:0 is
  // newer than a:1.
  const std::tuple<const char*, const char*, MergeDecision> cases[] = {
      {"a:1", "a:2", take_incoming}, {"a:1", "a:1,b:0", take_incoming},
      {"a:2", "a:1", keep_local},    {"a:1", "", keep_local},
      {"a:1", "a:1", conflict},      {"a:2,b:1", "a:1,b:2", conflict},
  };
  for (const auto& [local, incoming, expected] : cases) {
    EXPECT_EQ(decide_merge(Marker{.vector = VersionVector::parse(local)},
                           Marker{.vector = VersionVector::parse(incoming)}),
              expected)
        << local << " against " << incoming;
  }
}

}  // namespace
}  // namespace kiv::context
