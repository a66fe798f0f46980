/*
 * Checks the session log through its public functions and through the text of its file: repeats,
 * old and damaged lines, a file that cannot be opened, and appends from several processes at once.
 * Expected ordinals carry most of the proof, since they show which entries were counted and which
 * were trimmed.
 */
#include "core/home/sessions_log.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/perch.h"

namespace kiv::home {
namespace {

using namespace os::testing;
using namespace sessions_log;
using ::testing::ElementsAre;

// Shortens entries to "id#ordinal", or to the bare id where there is no ordinal, so that a missing
// number shows.
std::vector<std::string> summary(const std::vector<SessionEntry>& entries) {
  std::vector<std::string> lines;
  for (const SessionEntry& entry : entries) {
    lines.push_back(entry.session_id + (entry.ordinal ? fmt::format("#{}", *entry.ordinal) : ""));
  }
  return lines;
}

TEST(SessionsLog, ARepeatOfTheNewestSessionIsNotLogged) {
  const TempDir dir;
  const auto perch = Perch::listed(dir / "bob");
  // The ordinal 9 is there to be overruled: the file below has 0. The directory bob does not exist
  // yet either, and append makes it.
  EXPECT_EQ(append(perch, {.ts = "t", .session_id = "a", .ordinal = 9}), true);
  EXPECT_EQ(append(perch, {.ts = "u", .session_id = "a"}), false);
  EXPECT_EQ(append(perch, {"v", "b", SessionTrigger::compact, "/src", {}, "sh"}), true);
  EXPECT_EQ(dir.read("bob/sessions.log"),
            R"({"ts":"t","session_id":"a","trigger":"boot","ordinal":0}
{"ts":"v","session_id":"b","trigger":"compact","cwd":"/src","ordinal":1,"adapter":"sh"}
)");
  // The id a was logged before, but b is the newest now, so this is no repeat.
  EXPECT_EQ(append(perch, {.session_id = "a"}), true);
}

TEST(SessionsLog, NumbersOldLinesAndSkipsDamagedOnes) {
  const TempDir perch;
  // The unknown key is harmless, but the unknown trigger, the blank line and the invalid byte each
  // cost their line. The second literal is not raw, so that its escapes become real bytes.
  perch.write("sessions.log", R"({"ts":"","session_id":"a","trigger":"boot","ordinal":7,"more":1}
{"ts":"","session_id":"x","trigger":"restart"}

{"ts":"","session_id":"b","trigger":"clear"})"
                              "\r\n\xff\n");
  EXPECT_THAT(summary(last_k(Perch::listed(perch.path()), 5)), ElementsAre("a#7", "b"));
  EXPECT_THAT(summary(last_k(Perch::listed(perch.path()), 0)), ElementsAre());
  EXPECT_THAT(summary(last_k_with_ordinals(Perch::listed(perch.path()), 1)), ElementsAre("b#1"));
  must(append(Perch::listed(perch.path()), {.session_id = "c"}));
  // The append stored the number that b lacked, and c counts on from that 1, not from the 7 of a.
  EXPECT_THAT(summary(read_all(Perch::listed(perch.path()))), ElementsAre("a#7", "b#1", "c#2"));
}

TEST(SessionsLog, ALogThatCannotBeOpenedIsNotReplaced) {
  const TempDir perch;
  // A link to itself exists but cannot be opened, which differs from an absent log: readers see no
  // entries, while append must fail.
  must(os::create_symlink("sessions.log", perch / "sessions.log"));
  EXPECT_THAT(read_all(Perch::listed(perch.path())), ElementsAre());
  EXPECT_FALSE(append(Perch::listed(perch.path()), {.session_id = "a"}));
}

TEST(SessionsLog, CountsEveryAppendOfRacingProcessesAndKeepsTheNewest) {
  const TempDir perch;
  // Five processes with 14 appends each make 70 entries with distinct ids, numbered 0 to 69. The
  // newest 64 of them start at 6; a lost append would lower the last number.
  run_in_processes(5, [&](int process) {
    for (int n = 0; n < 14; ++n) {
      must(append(Perch::listed(perch.path()), {.session_id = fmt::format("{}.{}", process, n)}));
    }
  });
  const auto entries = read_all(Perch::listed(perch.path()));
  ASSERT_EQ(entries.size(), 64);
  EXPECT_EQ(entries.front().ordinal, 6);
  EXPECT_EQ(entries.back().ordinal, 69);
}

}  // namespace
}  // namespace kiv::home
