#include "app/endpoint/table.h"

#include <gtest/gtest.h>

#include "core/protocol/testing/names.h"

namespace kiv::endpoint {
namespace {

TEST(EndpointTable, SortsByStateAndAlignsItsColumns) {
  const std::vector<InstanceCell> cells{
      {.id = "0", .kind = "corrupt", .corrupt = true},
      {.id = "a", .project = ProjectRef{"1", "/x/app", "app"}},
      {.id = "rests", .display = EpDisplay::suspended},
      {.id = "cé", .blurb = "\x1b[2J", .display = EpDisplay::online},
      {.id = "b", .project = ProjectRef{"2", "/y/app", "app"}, .display = EpDisplay::online}};

  EXPECT_EQ(format_instance_rows(filter_and_order(cells, false), {.detail = true}),
            "  ■ b   app (y)/  -        ONLINE   -\n"
            "  ■ cé  -         -        ONLINE   \\u{1b}[2J\n"
            "  ▢ a   app (x)/  -        OFFLINE  -\n"
            "  ■ 0   -         corrupt  CORRUPT  -\n");
  EXPECT_EQ(filter_and_order(cells, true).at(2).id, "rests");

  // Wide letters take two columns each, and the next column still starts at one place.
  const std::vector<InstanceCell> wide{{.id = "日本語", .kind = "ready_agent"},
                                       {.id = "ab", .kind = "シェル"}};
  EXPECT_EQ(format_instance_rows(wide, {}),
            "  ▢ 日本語  -  ready_agent  OFFLINE\n"
            "  ▢ ab      -  シェル       OFFLINE\n");
}

TEST(EndpointTable, ColoursTheSquareAndTheState) {
  const InstanceCell cell{.id = "a", .display = EpDisplay::harness_only};
  EXPECT_EQ(format_instance_rows({&cell, 1}, {.color = true}),
            "  \x1b[93m▢\x1b[0m a  -  -  \x1b[93mONLINE - HARNESS ONLY\x1b[0m\n");
}

// Beside its state, how many messages wait for a person's line, the padding of the blurbs after.
TEST(EndpointTable, SaysHowManyMessagesWaitForAPersonsLine) {
  const std::vector<InstanceCell> cells{
      {.id = "a", .display = EpDisplay::controlled, .waiting_for_person = 1},
      {.id = "b", .display = EpDisplay::controlled, .waiting_for_person = 6},
      {.id = "c", .display = EpDisplay::controlled}};
  EXPECT_EQ(format_instance_rows(cells, {.detail = true}),
            "  ■ a  -  -  ONLINE + CONTROLLED (1 message waits for a person's line)  -\n"
            "  ■ b  -  -  ONLINE + CONTROLLED (6 messages wait for a person's line)  -\n"
            "  ■ c  -  -  ONLINE + CONTROLLED                                        -\n");
}

// A record that can be read is listed by its state, whatever its tag says.
TEST(EndpointTable, OnlyARecordThatCannotBeReadIsCorrupt) {
  const home::InfoJson info{.id = "fay"_perch,
                            .type = protocol::EndpointType::from_tag("corrupt"),
                            .status = home::Status::online};
  const home::PerchEntry readable{.id = info.id, .type = info.type, .alive = true};
  const home::PerchEntry damaged{.id = "cat"_perch, .alive = true};
  const std::vector<InstanceCell> cells{this_node_cell(damaged, std::nullopt, std::nullopt),
                                        this_node_cell(readable, info, std::nullopt)};
  EXPECT_EQ(format_instance_rows(filter_and_order(cells, false), {}),
            "  ■ fay  -  corrupt  ONLINE\n"
            "  ■ cat  -  corrupt  CORRUPT\n");
}

}  // namespace
}  // namespace kiv::endpoint
