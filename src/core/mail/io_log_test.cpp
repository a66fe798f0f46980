/*
 * Drives the I/O log through its public functions and compares the file's text, the numbers given
 * and the rows read. Many tests write the log directly first, so that the next append or read
 * meets a state of their choosing. They cover numbering, repair, trimming, the remembered tally,
 * cursors, and appends by several processes.
 */
#include "core/mail/io_log.h"

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/perch.h"
#include "core/mail/line_file.h"

namespace kiv::mail::iolog {
namespace {

using os::testing::must;
using testing::ElementsAre;
using testing::IsEmpty;

// Matches what an append writes for a row with nothing else set. The number is text, so that odd
// forms such as " +3 " can be tried; the payload goes in unescaped.
std::string line(std::string_view seq, std::string_view payload = "") {
  return fmt::format("{}\t{{\"at_ms\":0,\"kind\":\"\",\"payload\":\"{}\"}}\n", seq, payload);
}

std::string lines(int first, int last) {
  std::string text;
  for (int seq = first; seq <= last; ++seq) text += line(std::to_string(seq));
  return text;
}

std::vector<std::uint64_t> numbers(const std::vector<IoLogRow>& rows) {
  std::vector<std::uint64_t> seqs;
  for (const IoLogRow& row : rows) seqs.push_back(row.seq);
  return seqs;
}

class IoLog : public testing::Test {
 protected:
  os::testing::TempDir dir;
  // The folder does not exist until a test writes or appends there.
  const home::Perch perch = home::Perch::listed(dir / "bob");
  const Path log = perch.dir() / "io-events.log";
};

TEST_F(IoLog, WritesOnlyTheMembersThatAreSet) {
  EXPECT_EQ(last_seq_at(perch), 0);
  EXPECT_THAT(read_after_at(perch, 0).rows, IsEmpty());
  EXPECT_THAT(dir.names(), IsEmpty());

  const IoLogRow full{2, 7, "MSG_IN", "a\nb", true, 9, "alice", "ID", true};
  // The row's own 40 is ignored: the log assigns the number.
  EXPECT_EQ(must(append_at(perch, {.seq = 40})), 1);
  EXPECT_EQ(must(append_at(perch, full)), 2);
  EXPECT_EQ(dir.read(log), line("1") + "2\t" +
                               R"({"at_ms":7,"kind":"MSG_IN","payload":"a\nb","truncated":true,)"
                               R"("digest_seq":9,"peer":"alice","msg_id":"ID","mid":true})" +
                               "\n");
  EXPECT_THAT(read_after_at(perch, 1).rows, ElementsAre(full));
}

TEST_F(IoLog, GoesOnFromWhateverItFinds) {
  // Numbers are trimmed and parsed, so " +3 " counts as 3 while "-4" is no number. A torn line
  // keeps its number and is closed with a line feed. Numbers that fall or repeat cause a
  // renumbering from the largest: 5, 6, 3 become 7, 8, 9, and the new row is 10. A trim needs more
  // than 1250 lines, so 1249 + 1 stay whole, while 1250 + 1 shrink to 252..1251. In the last case
  // 1400 lines are cut to 1000 and numbered 701..1700 before 1701 is added.
  const struct {
    std::string name, before, after;
  } cases[] = {
      {"unnumbered", "note\n-4\t{}\n" + line(" +3 "), "note\n-4\t{}\n" + line(" +3 ") + line("4")},
      {"torn", line("1") + "2\t{\"at", line("1") + "2\t{\"at\n" + line("3")},
      {"disordered", line("5", "a") + "note\n" + line("6") + line("3", "b"),
       line("7", "a") + "note\n" + line("8") + line("9", "b") + line("10")},
      {"repeated and torn", line("1") + "1\t{", line("2") + "3\t{\n" + line("4")},
      {"one short of full", lines(1, 1249), lines(1, 1250)},
      {"full", lines(1, 1250), lines(252, 1251)},
      {"long and disordered", lines(1, 700) + lines(1, 700), lines(701, 1701)},
  };
  // Each case also changes the log behind what the last append remembered.
  for (const auto& [name, before, after] : cases) {
    dir.write(log, before);
    must(append_at(perch, {}));
    EXPECT_TRUE(dir.read(log) == after) << name;
  }
}

TEST_F(IoLog, FailsWhenNoNumberIsLeft) {
  const std::string last = line(std::to_string(UINT64_MAX));
  // The second log is out of order, so the append tries to renumber it. That fails at its first
  // line, before the file is replaced, and the content stays as it was.
  for (const std::string& content : {last, last + line("1")}) {
    dir.write(log, content);
    EXPECT_EQ(append_at(perch, {}).error().text, "io-events sequence exhausted");
    EXPECT_EQ(dir.read(log), content);
  }
}

TEST_F(IoLog, DoesNotReadALogThatLooksUnchanged) {
  dir.write(log, lines(1, 2));
  must(append_at(perch, {}));
  const std::filesystem::file_time_type stamp = last_write_time(log);
  // Three lines with one-digit numbers again, so the size is the same; with the time put back, the
  // append trusts its tally and goes on from 3 to 4.
  dir.write(log, lines(5, 7));
  last_write_time(log, stamp);
  EXPECT_EQ(must(append_at(perch, {})), 4);

  // The log touched as another process's append would touch it: the tally is read, and damaged.
  dir.write(perch.dir() / ".io-events.tally", "damaged");
  last_write_time(log, stamp + std::chrono::seconds(1));
  // With neither tally usable the log is scanned. It holds 5, 6, 7, 4, which is out of order, so
  // the lines become 8 to 11 and the new one 12.
  EXPECT_EQ(must(append_at(perch, {})), 12);
  // Untouched since this process wrote it: what it remembers holds, whatever the tally says.
  dir.write(perch.dir() / ".io-events.tally", "damaged");
  EXPECT_EQ(must(append_at(perch, {})), 13);
}

TEST_F(IoLog, ReadsFromACursor) {
  dir.write(log, lines(1, 2) + "3\t{\"at_ms\":0,\"kind\":\"\"}\nnote\n" + lines(4, 6));
  const IoLogRead read = read_after_at(perch, 1, 2);
  // Row 3 lacks its payload and is passed over without counting towards the limit of 2.
  EXPECT_THAT(numbers(read.rows), ElementsAre(2, 4));
  // The largest number covers the lines beyond the limit too.
  EXPECT_EQ(read.last_seq, 6);
  EXPECT_THAT(read_after_at(perch, 6).rows, IsEmpty());
  EXPECT_EQ(read_after_at(perch, UINT64_MAX).last_seq, 6);
}

TEST_F(IoLog, ReadsBackAsFarAsLongLinesNeed) {
  for (std::uint64_t seq = 1; seq <= 6; ++seq) {
    // A payload of 300,000 is longer than the first tail of 262,144 bytes. At 3 and 6 that tail
    // holds no whole line, and the reader has to go on to one four times as long.
    must(append_at(perch, {.payload = std::string(seq % 3 == 0 ? 300'000 : 100'000, 'x')}));
    EXPECT_EQ(last_seq_at(perch), seq);
    for (std::uint64_t count = 0; count <= seq; ++count) {
      EXPECT_EQ(read_newest_at(perch, count).size(), count) << seq;
    }
  }
}

TEST_F(IoLog, LosesNothingBetweenProcessesOrAcrossATrim) {
  dir.write(log, lines(1, 1150));
  // Each process starts knowing the log as this one left it, which the others soon change.
  must(append_at(perch, {}));
  os::testing::run_in_processes(4, [&](int) {
    for (int i = 0; i < 100; ++i) must(append_at(perch, {}));
  });
  // 1150 + 1 + 400 appends reach 1551. The log is trimmed at 1251 and again at 1502, which leaves
  // 503..1502, and 49 more follow.
  EXPECT_TRUE(dir.read(log) == lines(503, 1551));
}

// A process keeps the log that it appended to open for its next append: that must still be the file
// at the path, however the last one was replaced meanwhile.
TEST_F(IoLog, AppendsToTheLogAtItsPathWhateverBecameOfTheLastOne) {
  enum class Change { trimmed, made_anew, renamed };
  for (const Change change : {Change::trimmed, Change::made_anew, Change::renamed}) {
    const auto name = fmt::format("case{}", static_cast<int>(change));
    const home::Perch at = home::Perch::listed(dir / name);
    const Path file = at.dir() / "io-events.log";
    // The first append makes 1250 lines, still within the bound, so the trim falls to the second
    // one.
    if (change == Change::trimmed) dir.write(file, lines(1, 1249));
    must(append_at(at, {}));
    const std::string before = dir.read(file);
    switch (change) {
      case Change::trimmed:  // This append takes it past its bound, and replaces it.
        must(append_at(at, {}));
        break;
      case Change::made_anew: std::filesystem::remove_all(at.dir()); break;
      case Change::renamed: std::filesystem::rename(at.dir(), dir / (name + "-gone")); break;
    }
    must(append_at(at, {.payload = "after"}));
    const auto rows = read_newest_at(at, 1);
    ASSERT_EQ(rows.size(), 1U) << name;
    EXPECT_EQ(rows.front().payload, "after") << name;
    if (change == Change::renamed) {
      // The renamed log has not grown, so the last append did not go through the descriptor kept
      // from before.
      EXPECT_EQ(dir.read(dir / (name + "-gone") / "io-events.log"), before);
    }
    if (change == Change::trimmed) {
      // 1000 lines left by the trim, and the one appended after it.
      EXPECT_EQ(raw_lines(dir.read(file)).size(), 1001U);
    }
  }
}

}  // namespace
}  // namespace kiv::mail::iolog
