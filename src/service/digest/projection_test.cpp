#include "service/digest/projection.h"

#include <gmock/gmock.h>

#include "base/json/json.h"
#include "base/os/testing/results.h"

namespace kiv::digest {
namespace {

using os::testing::must;

DigestRecord input(std::string text) { return {DigestRole::input, std::move(text)}; }
DigestRecord agent(std::string text, std::optional<std::string> ts = {}) {
  return {DigestRole::agent, std::move(text), {}, std::move(ts)};
}
DigestRecord tool(std::string name, std::string arg = "", std::optional<std::string> ts = {}) {
  return {DigestRole::tool, "", ToolRef{std::move(name), std::move(arg)}, std::move(ts)};
}

TEST(ContractLines, AreDroppedWithTheirReasonAndNumber) {
  const std::vector<std::string> lines = {
      "  ",
      R"({"role":"tool"})",
      R"({"role":"tool","tool":null})",
      R"({"role":"tool","tool":{"arg":"x"}})",
      R"({"role":"Input"})",
      R"({"role":"input"} x)",
      R"({"role":"input","role":"agent"})",
      R"({"role":"input"})",
      R"(["agent","hi"])",
  };
  const auto [digest, diagnostics] = project_lines_diagnosed(lines, {});
  EXPECT_EQ(diagnostics.parsed, 2U);
  std::vector<std::size_t> numbers;
  for (const DroppedLine& dropped : diagnostics.dropped) numbers.push_back(dropped.line_no);
  EXPECT_THAT(numbers, ::testing::ElementsAre(2, 3, 4, 5, 6, 7));
  EXPECT_EQ(diagnostics.dropped[0].reason.text, "role \"tool\" without a `tool` object");
  EXPECT_EQ(diagnostics.dropped[1].reason.kind, DropKind::tool_without_tool);
  EXPECT_EQ(diagnostics.dropped[2].reason.kind, DropKind::malformed);
  EXPECT_THAT(diagnostics.dropped[3].reason.text,
              ::testing::StartsWith("not a valid contract record: "));
  EXPECT_EQ(digest.turns, (std::vector<Turn>{{.input = "", .entries = {AgentEntry{"hi"}}}}));
}

TEST(Project, FoldsToolRunsIntoSprints) {
  const std::vector<DigestRecord> records = {
      agent("early"), input("go"),   tool("a", "  x  "),      tool("b", " "),
      agent(""),      agent("done"), tool("c", "12345678901")};
  const std::vector<DigestEntry> collapsed = {ToolSprintEntry{{{"a", "x"}, {"b", ""}}},
                                              AgentEntry{"done"},
                                              ToolSprintEntry{{{"c", "1234567890…"}}}};
  const std::vector<DigestEntry> apart = {ToolSprintEntry{{{"a", "x"}}},
                                          ToolSprintEntry{{{"b", ""}}}, AgentEntry{"done"},
                                          ToolSprintEntry{{{"c", "1234567890…"}}}};
  for (const bool collapse : {true, false}) {
    const Digest digest = project(records, {.arg_truncation = 10, .sprint_collapse = collapse});
    EXPECT_EQ(digest.turns,
              (std::vector<Turn>{{.entries = {AgentEntry{"early"}}},
                                 {.input = "go", .entries = collapse ? collapsed : apart}}));
  }
  EXPECT_EQ(project(records, {.window_turns = 1}).turns.size(), 1U);
  EXPECT_TRUE(project(records, {.window_turns = 0}).turns.empty());
}

TEST(ProjectTimeline, NumbersTurnsAndMarksTheOneInProgress) {
  const std::vector<TimelineItem> items = {
      RecordItem{input("go"), 1},         RecordItem{agent("a", "t1"), 2},
      BoundaryItem{"clear", "t2"},        RecordItem{agent("b"), 3},
      ContextRecord{"brief", "body", {}}, RecordItem{tool("x", "", "t3"), 4},
      RecordItem{tool("y"), 5},
  };
  const Digest idle = project_timeline(items, {.idle = true});
  ASSERT_EQ(idle.turns.size(), 3U);
  EXPECT_EQ(idle.turns[0],
            (Turn{.input = "go", .entries = {AgentEntry{"a", 2, "t1"}}, .input_seq = 1}));
  EXPECT_EQ(idle.turns[1], (Turn{.entries = {BoundaryEntry{"clear", "t2"}}}));
  // The sprint takes its newest call's seq and ts, even when that call has none.
  EXPECT_EQ(idle.turns[2],
            (Turn{.entries = {AgentEntry{"b", 3}, ContextEntry{"brief", "body", {}},
                              ToolSprintEntry{{{"x", ""}, {"y", ""}}, 5, std::nullopt}}}));

  const Digest working = project_timeline(items, {.idle = false});
  EXPECT_EQ(working.turns[0], idle.turns[0]);
  EXPECT_EQ(working.turns[2], (Turn{.entries = {AgentEntry{"b"}, ContextEntry{"brief", "body", {}},
                                                ToolSprintEntry{{{"x", ""}, {"y", ""}}}},
                                    .partial = true}));
  EXPECT_TRUE(project_timeline({}, {}).turns.empty());
}

TEST(WindowInputTurns, KeepsTheNewestInputsAndWhatFollowsThem) {
  const Turn with_input{.input = "i"};
  const Turn boundary{.entries = {BoundaryEntry{"clear"}}};
  const Turn said{.entries = {AgentEntry{"a"}}};
  const std::vector<Turn> turns = {with_input, boundary, Turn{.input = "j"}, boundary, said};
  EXPECT_EQ(window_input_turns(turns, 1), (std::vector<Turn>{Turn{.input = "j"}, boundary, said}));
  EXPECT_EQ(window_input_turns(turns, 0), (std::vector<Turn>{said}));
  EXPECT_EQ(window_input_turns(turns, 5), turns);
  EXPECT_EQ(window_input_turns({boundary, Turn{}, boundary}, keep_all),
            (std::vector<Turn>{Turn{}, boundary}));
}

TEST(ContextRecord, IsAnObjectWithAContextKind) {
  EXPECT_EQ(parse_context_record(R"({"context_kind":"brief","ts":null})"),
            (ContextRecord{"brief", "", {}}));
  EXPECT_EQ(parse_context_record(R"({"context\u005fkind":"brief"})"),
            (ContextRecord{"brief", "", {}}));
  for (const char* line : {R"({"context_kind":7})", R"({"role":"agent"})", "[\"brief\"]", "x"}) {
    EXPECT_FALSE(parse_context_record(line)) << line;
  }
}

}  // namespace
}  // namespace kiv::digest
