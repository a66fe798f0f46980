#include "service/digest/model.h"

#include <gmock/gmock.h>

#include "base/json/json.h"
#include "base/os/testing/results.h"

namespace kiv::digest {
namespace {

using os::testing::must;
using ::testing::HasSubstr;

TEST(TruncateArg, CountsCharactersAndMarksTheCut) {
  const std::string ten_wide = "€€€€€€€€€€";  // Thirty bytes.
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {std::string(25, 'a'), 25, std::string(25, 'a')},
      {std::string(26, 'a'), 25, std::string(25, 'a') + "…"},
      {ten_wide, 10, ten_wide},
      {ten_wide, 9, "€€€€€€€€€…"},
      {"x", 0, "…"},
      {"", 0, ""},
  };
  for (const auto& [text, limit, expected] : cases) {
    EXPECT_EQ(truncate_arg(text, limit), expected) << text << " " << limit;
  }
}

Digest sample() {
  return {{
      Turn{.input = "fix \"it\"\n",
           .entries = {AgentEntry{"on it", 4, "t1"},
                       ToolSprintEntry{{{"read", "src"}, {"build", ""}}, 6, std::nullopt}},
           .input_seq = 3},
      Turn{.entries = {BoundaryEntry{"clear", std::nullopt}}},
      Turn{.entries = {ContextEntry{"brief", "", "t2"}, AgentEntry{"\x1b", {}, {}}},
           .partial = true},
  }};
}

TEST(DigestJson, LeavesOutOrNullsWhatIsAbsent) {
  EXPECT_EQ(json::write(sample()),
            R"({"turns":[{"input":"fix \"it\"\n","entries":[{"Agent":{"text":"on it","seq":4,)"
            R"("ts":"t1"}},{"ToolSprint":{"tools":[{"name":"read","arg":"src"},{"name":"build",)"
            R"("arg":""}],"seq":6}}],"input_seq":3},{"input":null,"entries":[{"Boundary":)"
            R"({"kind":"clear","ts":null}}]},{"input":null,"entries":[{"Context":{"kind":)"
            R"("brief","body":"","ts":"t2"}},{"Agent":{"text":"\u001b"}}],"partial":true}]})");
}

TEST(DigestJson, EveryFormReadsBackTheSameValue) {
  const Digest digest = sample();
  EXPECT_EQ(must(json::read<Digest>(json::write(digest))), digest);
  EXPECT_EQ(must(json::read<Digest>(json::write_pretty(digest))), digest);
  EXPECT_EQ(must(json::from_value<Digest>(json::to_value(digest))), digest);
  EXPECT_EQ(json::write(json::to_value(digest)), json::write(digest));
}

TEST(DigestJson, ReadsLeniently) {
  const Turn turn = must(json::read<Turn>(R"({"entries":[],"extra":[1],"input":"x"})"));
  EXPECT_EQ(turn, (Turn{.input = "x"}));
  EXPECT_EQ(must(json::read<Turn>(R"([null,[{"Boundary":["boot",null]}],null])")),
            (Turn{.entries = {BoundaryEntry{"boot", {}}}}));
  EXPECT_EQ(must(json::read<DigestEntry>(R"({"Agent":{"text":"a","seq":null,"more":1}})")),
            DigestEntry(AgentEntry{"a", {}, {}}));
}

TEST(DigestJson, RefusesWhatIsNoDigest) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"input":null})", "missing field `entries`"},
      {R"({"entries":[],"partial":null})", ""},
      {R"({"entries":[],"input_seq":-1})", ""},
      {R"({"entries":[{"Tool":{}}]})", "unknown variant `Tool`"},
      {R"({"entries":[{"agent":{"text":"a"}}]})", "unknown variant `agent`"},
      {R"({"entries":["Boundary"]})", ""},
      {R"({"entries":[{}]})", ""},
      {R"({"entries":[{"Boundary":{"kind":"a"},"Agent":{"text":"b"}}]})", ""},
      {R"({"entries":[],"entries":[]})", "duplicate field `entries`"},
  };
  for (const auto& [text, message] : cases) {
    const auto read = json::read<Turn>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error().text, HasSubstr(message)) << text;
  }
}

TEST(DigestReq, TakesOnlyAnEndpointId) {
  EXPECT_EQ(must(json::read<DigestReq>(R"({"id":"bob"})")).over, DigestOverride{});
  const auto asked = must(json::read<DigestReq>(R"(["bob",3,{"window_turns":0}])"));
  EXPECT_EQ(asked.from_version, 3U);
  EXPECT_EQ(asked.over.window_turns, 0U);
  for (const char* id : {"../x", "./secret", "..", "a/b", ""}) {
    EXPECT_FALSE(json::read<DigestReq>(json::write(json::Object{{"id", id}}))) << id;
  }
}

TEST(SnapshotPayload, NeedsItsVersion) {
  EXPECT_THAT(json::read<SnapshotPayload>(R"({"digest":{"turns":[]}})").error().text,
              HasSubstr("missing field `version`"));
}

}  // namespace
}  // namespace kiv::digest
