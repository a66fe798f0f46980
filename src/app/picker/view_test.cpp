/*
 * Renders the picker into canvases of chosen sizes and reads the rows back from the escape
 * sequences that a repaint writes. The checks cover exact width and height in each mode,
 * scrolling, and that an unchanged row is not written again. The label tests at the end call the
 * text functions directly, without a canvas.
 */
#include "app/picker/view.h"

#include <ctime>

#include <gmock/gmock.h>

#include "app/picker/labels.h"
#include "base/os/testing/scoped_env.h"
#include "base/text/split.h"
#include "base/text/unicode.h"

namespace kiv::picker {
namespace {

using endpoint::EpStatus;
using ::testing::HasSubstr;

Canvas drawn(const PickerModel& model, int rows, int cols) {
  Canvas canvas(rows, cols);
  render(model, canvas);
  return canvas;
}

// The rows that the bytes write, without their escape sequences.
std::vector<std::string> rows_written(std::string_view bytes) {
  std::vector<std::string> rows;
  // A piece whose sequence ends in H moves the cursor and opens a new row; one ending in m only
  // sets style, so its text joins the current row. The pieces 1;1H, 1mab and 0mc give the one row
  // abc. The first sequence must therefore end in H, and no other kind may occur.
  for (const std::string_view piece : text::split(bytes, "\x1b[")) {
    if (piece.empty()) continue;
    const std::size_t final = piece.find_first_of("Hm");
    if (piece[final] == 'H') rows.emplace_back();
    rows.back() += piece.substr(final + 1);
  }
  return rows;
}

// All six rows share one group, and their texts bring the hard cases: an escape character, an
// accent, and characters two columns wide.
PickerModel crowd() {
  PickerModel model{.mode = PickerMode::browse, .category = Category::subnets};
  for (const char* id : {"a", "b", "c", "d", "e", "太郎太郎太郎太郎太郎"}) {
    model.endpoints.push_back({.id = id,
                               .group_label = "far",
                               .subnets = {"home"},
                               .description = "\x1b[2Jé 長い長い長い長い長い長い"});
  }
  return model;
}

TEST(PickerView, EveryScreenFillsAnyWindowExactly) {
  PickerModel model = crowd();
  model.item_cursor = 5;
  // A kept filter takes a row of its own over the keys; one that hides every row, a hint too.
  for (const char* filter : {"", "e", "zz"}) {
    model.set_filter(filter);
    // Steps through the enum by number, so purge confirmation has to stay its last value for each
    // mode to be drawn.
    for (int mode = 0; mode <= static_cast<int>(PickerMode::confirm_purge); ++mode) {
      model.mode = static_cast<PickerMode>(mode);
      for (const int rows : {1, 2, 3, 9, 24}) {
        for (const int cols : {1, 2, 3, 6, 21, 22, 80}) {
          const auto written = rows_written(drawn(model, rows, cols).repaint({}));
          ASSERT_EQ(written.size(), rows);
          for (const auto& row : written) ASSERT_EQ(text::width(row), cols) << mode << row;
        }
      }
    }
  }
}

TEST(PickerView, ScrollsToTheSelectionAndWrapsTheDescription) {
  PickerModel model = crowd();
  model.item_cursor = 5;
  model.filter = "!z";
  model.filter_typing = true;
  // Of the eight list lines seven fit, so the group's heading has scrolled off. The last id needs
  // 20 columns and has 17, which hold eight wide characters and a blank.
  EXPECT_EQ(text::join(rows_written(drawn(model, 11, 46).repaint({})), "\n"),
            "[ / |  (here) | Subnets ]                     \n"
            "┌Available endpoints:─┐┌Description──────────┐\n"
            "│  └─ home            ││status: OFFLINE      │\n"
            "│  ▢ a                ││harness:             │\n"
            "│  ▢ b                ││project history:     │\n"
            "│  ▢ c                ││(none)               │\n"
            "│  ▢ d                ││                     │\n"
            "│  ▢ e                ││\\u{1b}[2Jé           │\n"
            "│❯ ▢ 太郎太郎太郎太郎 ││長い長い長い長い長い │\n"
            "└─────────────────────┘└─────────────────────┘\n"
            "/!z_                                          ");
}

TEST(PickerView, OnlyChangedRowsAreWrittenAgain) {
  PickerModel model = crowd();
  const Canvas before = drawn(model, 24, 80);
  EXPECT_EQ(drawn(model, 24, 80).repaint(before), "");
  model.move_cursor(1);
  // The row left and the row reached; the description reads the same for both.
  EXPECT_EQ(rows_written(drawn(model, 24, 80).repaint(before)).size(), 2);
}

TEST(PickerLabels, SayWhoControlsAndWhoWatches) {
  const auto up = EpStatus::online;
  const std::pair<EndpointRow, const char*> cases[] = {
      {{.status = up, .controller = "far", .viewers = 3}, "controlled by far (+3 viewing)"},
      {{.status = up, .controller = "us", .controlled_locally = true}, "controlled locally"},
      {{.status = up, .controlled = true, .viewers = 1}, "controlled locally (+1 viewing)"},
      {{.status = up, .viewers = 2}, "(+2 viewing)"},
      {{.controller = "far", .viewers = 3}, ""},
  };
  for (const auto& [row, line] : cases) EXPECT_EQ(control_line(row), line);
}

TEST(PickerLabels, ASessionIsTitledInLocalTime) {
  // In POSIX notation EAST-2 is two hours ahead of UTC, so 13:15Z shows as 03:15PM; 08:15 at
  // -05:00 is the same instant.
  const os::testing::ScopedEnv zone("TZ", "EAST-2");
  ::tzset();
  endpoint::ResumeRow session{{"2026-12-19T13:15:00Z", "0123abcde", home::SessionTrigger::clear}};
  EXPECT_EQ(resume_title(session), "clear - 03:15PM 12-19-2026 (…abcde)");
  session = {{.ts = "2026-12-19T08:15:00.5-05:00", .session_id = "s", .adapter = "demo"}, "app"};
  EXPECT_EQ(resume_title(session), "app [demo] - 03:15PM 12-19-2026 (…s)");
  // Text that is no timestamp is shown as it stands.
  session.ts = "yesterday";
  EXPECT_THAT(resume_title(session), HasSubstr(" - yesterday "));
}

}  // namespace
}  // namespace kiv::picker
