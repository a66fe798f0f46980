/*
 * Drives the picker with written key sequences and checks the outcome or the state that they
 * leave. press decodes the keys as a terminal would send them and feeds them to handle_key on one
 * model, so a test can press in several steps. The expected results rest on the rows of sample and
 * on the order in which the model lists them.
 */
#include "app/picker/key_map.h"

#include <gmock/gmock.h>

#include "base/text/utf8.h"

namespace kiv::picker {
namespace {

using endpoint::EpStatus;
using ::testing::ElementsAre;

const std::string far_key(64, 'f');

// An endpoint of this node whose recent project is the one that sample works in, so it shows in
// the project category as well as in the node category.
EndpointRow local(std::string id, EpStatus status) {
  return {.id = std::move(id),
          .local = true,
          .on_this_node = true,
          .adapter = "demo",
          .recent_projects = {"here"},
          .status = status};
}

// In the project: busy, idle and roamer. In the subnets: another node's busy and idle.
PickerModel sample() {
  // With endpoints present the mode starts as browse. The list is sorted by id here, so the cursor
  // begins on busy, then come idle and roamer, whatever their order below.
  PickerModel model{.project_id = "here",
                    .cwd_text = "/src/here",
                    .adapters = {{"demo"}, {"demo", "fast"}},
                    .endpoints = {local("roamer", EpStatus::offline),
                                  local("idle", EpStatus::offline),
                                  local("busy", EpStatus::online),
                                  {.id = "busy", .node_key = far_key, .status = EpStatus::online},
                                  {.id = "idle", .node_key = far_key}},
                    .subnets = {"home"}};
  // These indices are into the unsorted endpoints: 0 is roamer, 1 this node's idle, and 3 the
  // other node's busy.
  model.endpoints[0].projects = {{"a", "/a", "A"}, {"b", "", "B"}};
  model.endpoints[1].resume_rows = {{{.session_id = "s2", .cwd = "/old", .adapter = "demo:fast"}},
                                    {{.session_id = "s1"}}};
  model.endpoints[3].controller = "laptop";
  return model;
}

// Characters stand for themselves, and these for keys: ↑ ↓ ← → ⏎ ⎋ ⌫. Gives the last outcome.
std::optional<Outcome> press(PickerModel& model, std::string_view keys) {
  const std::map<char32_t, std::string> sequences{
      {U'↑', "\x1b[A"}, {U'↓', "\x1b[B"}, {U'→', "\x1b[C"}, {U'←', "\x1b[D"},
      {U'⏎', "\r"},     {U'⎋', "\x1b"},   {U'⌫', "\x7f"}};
  std::optional<Outcome> outcome;
  for (const char32_t key : text::Scalars(keys)) {
    const std::string bytes = sequences.contains(key) ? sequences.at(key) : text::to_utf8(key);
    // Only the last outcome is kept, and an earlier one does not stop the sequence.
    outcome = handle_key(model, terminal::decode_key(bytes));
  }
  return outcome;
}

TEST(PickerKeys, LeadToTheirOutcomes) {
  using enum AttachIntent;
  // Run is written with its namespace because a test body is a member of a class derived from
  // testing::Test, which has a Run of its own. An example: ← wraps from the project category to
  // the subnets, ⏎ opens the options of the other node's busy, and as laptop controls it these
  // begin with viewing and taking over, so ↓⏎ takes it. Cursors stop at the ends, so a third ↓ in
  // the first list stays on roamer.
  const std::pair<const char*, std::optional<Outcome>> cases[] = {
      {"↑⏎⏎", Attach{"busy", control}},
      {"⏎↓⏎", Attach{"busy", viewer}},
      {"←⏎↓⏎", Attach{"busy@" + far_key, take}},
      {"→→↓⏎⏎", WakeRemote{"idle", far_key}},
      {"↓⏎⏎", picker::Run{.id = "idle", .adapter = "demo"}},
      {"↓⏎h", picker::Run{.id = "idle", .adapter = "demo", .attach = std::nullopt}},
      {"↓⏎s", WriteShortcut{"idle", "demo"}},
      {"↓⏎↓⏎⏎", picker::Run{"idle", "demo:fast", "s2", "demo:fast", "/old"}},
      {"↓⏎↓⏎↓↓⏎", picker::Run{"idle", "demo", "s1"}},
      {"↓⏎↓↓⏎↓⏎", ChangeAdapter{"idle", "demo:fast"}},
      {"↓↓↓⏎⏎↓⏎", picker::Run{.id = "roamer", .adapter = "demo", .workdir = "/src/here"}},
      {"↓↓⏎⏎↓↓h", picker::Run{.id = "roamer", .adapter = "demo", .attach = std::nullopt}},
      {"/rx⌫⎋x⏎", Purge{"roamer"}},
      {"n↓⏎太郎郎⌫⏎", picker::Run{.id = "太郎", .adapter = "demo:fast"}},
      {"←↓⏎↓⏎⏎⏎", picker::Run{.id = "idle", .adapter = "demo"}},
      {"n⏎ab\x03", Quit{}},
      {"↓⏎↓⏎⎋⌫⎋⎋", Quit{}},
      {"⏎h", std::nullopt},    // It is running.
      {"↓↓⏎h", std::nullopt},  // It has to be asked where.
      {"/zz⏎⏎⏎", std::nullopt},
      {"n⏎⏎", std::nullopt},
      {"n⏎a b⏎", std::nullopt},
      {"n⏎engine-room⏎", std::nullopt},
      {"n⏎a-w1⏎", std::nullopt},
  };
  for (const auto& [keys, expected] : cases) {
    // Each sequence starts from a fresh model, since keys change cursors, mode and filter.
    PickerModel model = sample();
    EXPECT_TRUE(press(model, keys) == expected) << keys;
  }
}

TEST(PickerKeys, SeveralSubnetsAskForTheAnchor) {
  PickerModel model = sample();
  model.subnets = {"home", "work"};
  // With two subnets the id alone gives no outcome; the model moves to the subnet screen, and the
  // next press goes on from there.
  EXPECT_FALSE(press(model, "n⏎new⏎"));
  EXPECT_EQ(std::get<picker::Run>(press(model, "↓⏎").value()).anchor_subnet, "work");
}

TEST(PickerKeys, OnlyAStoppedLocalEndpointCanBePurged) {
  PickerModel model = sample();
  press(model, "x");
  // The cursor is on busy, which is online.
  EXPECT_EQ(model.notice, "! purge: offline only — stop it first");
  press(model, "←↓");
  // The notice went with the first of the two keys; the cursor is now on the other node's idle.
  EXPECT_FALSE(model.notice);
  press(model, "x");
  EXPECT_EQ(model.notice, "! purge: local endpoints only (node-local records)");
  EXPECT_EQ(model.mode, PickerMode::browse);
}

TEST(PickerModel, APurgeLeavesAnotherNodesNamesake) {
  PickerModel model = sample();
  press(model, "↓↓");
  model.remove_endpoint("idle");
  // The cursor stood at 2, on roamer. Two rows remain, so it is pulled back to 1, which is roamer
  // again.
  EXPECT_EQ(model.selected_endpoint()->id, "roamer");
  press(model, "←");
  EXPECT_EQ(model.visible_rows().size(), 2);
}

TEST(PickerModel, TheCurrentFolderIsOfferedOnce) {
  PickerModel model = sample();
  press(model, "↓↓");
  EXPECT_THAT(
      model.project_choices(),
      ElementsAre(ProjectChoice{"A", "/a"}, ProjectChoice{"CURRENT DIR --> here", "/src/here"},
                  ProjectChoice{"B", ""}));
  // The folder is now that of project A, so A is marked and no extra entry is put in.
  model.cwd_text = "/a";
  EXPECT_THAT(model.project_choices(),
              ElementsAre(ProjectChoice{"A (CURRENT DIR)", "/a"}, ProjectChoice{"B", ""}));
}

}  // namespace
}  // namespace kiv::picker
