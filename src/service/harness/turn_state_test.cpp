#include "service/harness/turn_state.h"

#include <ranges>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/folder_watch.h"
#include "base/os/testing/results.h"
#include "core/home/markers.h"
#include "core/home/testing/test_home.h"

namespace kiv::harness {
namespace {

using home::testing::TestHome;
using os::testing::must;

// One who wakes to the marker's change reads the report's time at once: the stamp is written
// before the marker changes, as the kernel tells the two in the order they came.
TEST(TurnState, AReportIsTimedBeforeItsMarkerChanges) {
  TestHome home;
  const home::Perch perch = home.make_perch("bob");
  must(mark_idle(home, "bob"_id));
  for (const bool idle : {false, true, false}) {
    os::FolderWatch watch = must(os::FolderWatch::open());
    const int folder = must(watch.add_entries(perch.dir()));
    const int stamp = must(watch.add_file(perch.dir() / ".activity"));
    if (idle) {
      must(mark_idle(home, "bob"_id));
    } else {
      mark_busy(home, "bob"_id);
    }
    const auto told = watch.take();
    ASSERT_TRUE(told);
    const std::vector<os::FolderWatch::Change>& changes = *told;
    const auto stamped = std::ranges::find(changes, stamp, &os::FolderWatch::Change::folder);
    const auto marked = std::ranges::find_if(changes, [&](const os::FolderWatch::Change& change) {
      return change.folder == folder && change.name == perch.idle_file().filename();
    });
    ASSERT_NE(stamped, changes.end()) << idle;
    ASSERT_NE(marked, changes.end()) << idle;
    EXPECT_LT(stamped - changes.begin(), marked - changes.begin()) << idle;
    const home::PerchActivity activity = home::read_activity_at(perch);
    EXPECT_EQ(activity.idle, idle);
    EXPECT_TRUE(activity.since_ms) << idle;
  }
}

}  // namespace
}  // namespace kiv::harness
