/*
 * Checks the counter against real files: draws in turn and from several processes at once, damaged
 * contents, a path that cannot be used, and the jump past a value seen elsewhere. Some steps run
 * in a forked child, which lets the test read what was reported on standard error. A child's
 * memory is its own, so what it drew reaches the parent's `source` through the file alone.
 */
#include "core/trust/epoch.h"

#include <set>

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/text/split.h"
#include "core/home/testing/test_home.h"

namespace kiv::trust {
namespace {

using os::testing::must;
using os::testing::run_forked;

class EpochTest : public ::testing::Test {
 protected:
  // Must stay above `source`, which is initialized from it.
  home::testing::TestHome home;
  const EpochSource source = EpochSource::load(home);
};

TEST_F(EpochTest, ALongLivedSourceNeverGoesBack) {
  EXPECT_EQ(must(source.next_epoch()), 1U);
  // A second source has written nothing yet, so it can get 2 only from the file.
  EXPECT_EQ(must(EpochSource::load(home).next_epoch()), 2U);
  EXPECT_EQ(source.current(), 2U);
  EXPECT_EQ(must(source.next_epoch()), 3U);
  EXPECT_EQ(home.dir.read("identity/epoch"), "3");

  // With the file gone, the 4 comes from the 3 that `source` remembers; a fresh source would begin
  // again at 1.
  must(os::remove_file(home.epoch_file()));
  EXPECT_EQ(must(source.next_epoch()), 4U);
}

TEST_F(EpochTest, ProcessesNeverShareAnEpoch) {
  os::testing::run_in_processes(8, [&](int) {
    for (int i = 0; i < 10; ++i) {
      must(os::append_file(home / "drawn", fmt::format("{}\n", must(source.next_epoch()))));
    }
  });
  const std::string drawn = home.dir.read("drawn");
  const text::Pieces epochs = text::lines(drawn);
  // Eight processes draw ten each, so 80 distinct lines mean that no number was drawn twice, and a
  // counter at 80 that none was skipped.
  EXPECT_EQ(std::set(epochs.begin(), epochs.end()).size(), 80U);
  EXPECT_EQ(source.current(), 80U);
}

TEST_F(EpochTest, ADamagedFileReadsAsZeroAndSaysWhy) {
  const struct {
    std::string content;
    std::uint64_t value;
    std::string_view reason;
  } cases[] = {
      {" +41\n", 41, ""},
      {"", 0, "unparsable contents"},
      {"18446744073709551616", 0, "unparsable contents"},
      {"4\xff", 0, "unparsable contents"},
      {std::string(3, '\0'), 0,
       "NUL husk (3 zero bytes) — a hard reset landed inside this file's rename-to-flush window"},
  };
  for (const auto& [content, value, reason] : cases) {
    home.dir.write(home.epoch_file(), content);
    // The fork keeps the parent's memory at 0. Drawn in the parent, the first case would leave 42
    // behind, and the empty file after it would give 43 instead of 1.
    const auto run = run_forked([&] { EXPECT_EQ(must(source.next_epoch()), value + 1); });
    EXPECT_EQ(run.status, 0);
    const std::string line = fmt::format(
        "EPOCH_DEGRADE:{}: {} — counter reads 0 until the fleet-lease fast-forward repairs it\n",
        home.epoch_file(), reason);
    EXPECT_EQ(run.err, reason.empty() ? "" : line);
  }
}

TEST_F(EpochTest, GivesOutNothingThatIsNotOnTheDisk) {
  // A directory in the file's place makes every draw fail, and `current` is left with the 0 in
  // memory.
  must(os::create_directories(home.epoch_file()));
  EXPECT_FALSE(source.next_epoch());
  EXPECT_FALSE(source.fast_forward_past(9));
  EXPECT_EQ(source.current(), 0U);
}

TEST_F(EpochTest, FastForwardsPastWhatPeersHoldUpToTheLargestValue) {
  home.dir.write(home.epoch_file(), "5");
  EXPECT_FALSE(must(source.fast_forward_past(4)));
  EXPECT_EQ(run_forked([&] { must(source.fast_forward_past(5)); }).err,
            "EPOCH_FAST_FORWARD:5->6: our fleet-replicated roster row holds lease 5 — jumping past "
            "it so our own advertisements are admitted again\n");
  EXPECT_EQ(source.current(), 6U);

  // The counter stops at the largest value instead of wrapping to 0, so the next draw must fail.
  run_forked([&] { must(source.fast_forward_past(UINT64_MAX)); });
  EXPECT_FALSE(source.next_epoch());
  EXPECT_EQ(source.current(), UINT64_MAX);
}

}  // namespace
}  // namespace kiv::trust
