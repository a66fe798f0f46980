/*
 * Checks which starts keep a stored anchor, and that a job's name cannot lead out of its own file.
 */
#include "core/home/deadline_anchor.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using os::testing::must;

TEST(DeadlineAnchor, OnlyAnUpdateKeepsTheRhythm) {
  constexpr std::string_view stored = R"({"anchor_ms":1000,"interval_ms":60000})";
  // The array form is read in the order of the shape's fields. With interval_ms missing the file
  // does not count as readable, so even its valid anchor of 1000 gives way to 7777.
  const std::tuple<std::string_view, StartReason, std::uint64_t> cases[] = {
      {stored, StartReason::update, 1000},
      {"[1000, 60000]", StartReason::update, 1000},
      {R"({"anchor_ms":1000})", StartReason::update, 7777},
      {stored, StartReason::crash, 7777},
      {stored, StartReason::cold, 7777},
  };
  const testing::TestHome home;
  for (const auto& [file, reason, anchor_ms] : cases) {
    home.dir.write("deadline-pulse.json", file);
    EXPECT_EQ(DeadlineAnchor::open(home, "pulse", 250, reason, 7777),
              (DeadlineAnchor{anchor_ms, 250}));
    EXPECT_EQ(home.dir.read("deadline-pulse.json"),
              fmt::format(R"({{"anchor_ms":{},"interval_ms":250}})", anchor_ms));
  }
}

TEST(DeadlineAnchor, ANameCannotChooseAnotherFile) {
  const testing::TestHome home;
  // Slashes become underscores, so the dots lose their meaning as a path. Nothing is stored yet,
  // so even an update anchors at 7, and interval 0 becomes 5000.
  EXPECT_EQ(must(DeadlineAnchor::open(home, "x/../daemon", 0, StartReason::update, 7)),
            (DeadlineAnchor{7, 5000}));
  EXPECT_THAT(home.dir.names(), ::testing::ElementsAre("deadline-x_.._daemon.json"));
}

}  // namespace
}  // namespace kiv::home
