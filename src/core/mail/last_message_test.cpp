#include "core/mail/last_message.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/perch.h"

namespace kiv::mail {
namespace {

TEST(LastMessage, KeepsTheFirstTenWords) {
  const os::testing::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {" \n", R"("","truncated":false)"},
      {"1 2 3\n4\u30005 6 7 8 9 10 ", R"("1 2 3 4 5 6 7 8 9 10","truncated":false)"},
      {"1 2 3 4 5 6 7 8 9 10 11", R"("1 2 3 4 5 6 7 8 9 10","truncated":true)"},
      {R"(<EVENT type="msg">a<br>b</EVENT>)", R"("a b","truncated":false)"},
      {R"(<EVENT type="x">a</EVENT>)", R"("<EVENT type=\"x\">a</EVENT>","truncated":false)"},
  };
  for (const auto& [payload, stored] : cases) {
    // The same, from the event as a sender parsed it.
    const auto parsed = protocol::parse_event(payload);
    for (const protocol::ParsedEvent* given :
         {static_cast<const protocol::ParsedEvent*>(nullptr), parsed ? &*parsed : nullptr}) {
      os::testing::must(lastmsg::record_at(home::Perch::listed(dir / "bob"), Direction::inbound, {},
                                           payload, 7, given));
      const std::string text = dir.read("bob/last-msg-in.json");
      EXPECT_EQ(text.substr(0, text.find_last_not_of(" \n") + 1),
                fmt::format(R"({{"at_ms":7,"excerpt":{}}})", stored))
          << payload << (given ? " (parsed)" : "");
    }
  }
}

// The next message writes over the last one's record, where it fits; a longer one, or a file that
// another process put in its place, is replaced whole. A reader sees one record or the other.
TEST(LastMessage, IsWrittenOverWhereItFitsAndReadWholeWhileItChanges) {
  using os::testing::must;
  const os::testing::TempDir dir;
  const home::Perch perch = home::Perch::listed(dir / "bob");
  const Path file = dir / "bob/last-msg-out.json";
  const auto record = [&](std::string_view payload, std::uint64_t at_ms) {
    must(lastmsg::record_at(perch, Direction::outbound, "amy", payload, at_ms));
    return must(os::file_info(file));
  };
  const auto last = [&] { return lastmsg::read_at(perch, Direction::outbound); };

  const os::FileInfo first = record("one", 1);
  EXPECT_TRUE(first.is_same_file(record("two", 2)));
  EXPECT_EQ(last(), (LastMsg{2, "amy", "two"}));
  const std::string long_word(600, 'x');
  EXPECT_FALSE(first.is_same_file(record(long_word, 3)));
  EXPECT_EQ(last(), (LastMsg{3, "amy", long_word}));
  record("four", 4);
  EXPECT_EQ(last(), (LastMsg{4, "amy", "four"}));
  must(os::atomic_write(file, R"({"at_ms":5,"excerpt":"elsewhere"})"));
  EXPECT_EQ(last(), (LastMsg{5, std::nullopt, "elsewhere"}));
  record("six", 6);
  EXPECT_EQ(last(), (LastMsg{6, "amy", "six"}));

  const auto excerpt_at = [](std::uint64_t at) {
    return at == 6 ? "six" : at % 2 ? "odd" : "even";
  };
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (std::uint64_t at = 100; at < 3000; ++at) record(excerpt_at(at), at);
    done = true;
  });
  std::size_t mixed = 0;
  while (!done) {
    const auto read = last();
    mixed += !read || read->excerpt != excerpt_at(read->at_ms);
  }
  writer.join();
  EXPECT_EQ(mixed, 0U);
}

// An endpoint's folder moved away, and another made in its place: the next record goes into the
// folder that has the name now, and the one moved keeps the record that it had.
TEST(LastMessage, GoesToTheFolderThatHasTheNameNow) {
  using os::testing::must;
  const os::testing::TempDir dir;
  const home::Perch perch = home::Perch::listed(dir / "bob");
  must(lastmsg::record_at(perch, Direction::outbound, "amy", "one", 1));
  must(lastmsg::record_at(perch, Direction::outbound, "amy", "two", 2));
  must(os::rename(dir / "bob", dir / "gone"));
  must(os::create_directories(dir / "bob"));
  must(os::copy_file(dir / "gone/last-msg-out.json", dir / "bob/last-msg-out.json"));
  must(lastmsg::record_at(perch, Direction::outbound, "amy", "three", 3));
  EXPECT_EQ(lastmsg::read_at(perch, Direction::outbound), (LastMsg{3, "amy", "three"}));
  EXPECT_EQ(lastmsg::read_at(home::Perch::listed(dir / "gone"), Direction::outbound),
            (LastMsg{2, "amy", "two"}));
}

// A reader that holds the record, stopped or slow, never holds up the next message: its record
// is put in place whole, and the reader keeps the one that it holds.
TEST(LastMessage, IsReplacedWholeWhileAReaderHoldsIt) {
  using os::testing::must;
  const os::testing::TempDir dir;
  const home::Perch perch = home::Perch::listed(dir / "bob");
  const Path file = dir / "bob/last-msg-in.json";
  must(lastmsg::record_at(perch, Direction::inbound, "amy", "one", 1));
  const os::Fd held = must(os::open_file(file));
  std::optional<os::FileLock> reading =
      must(os::FileLock::acquire(must(os::open_file(file)), {.shared = true}));
  auto recorded = std::async(std::launch::async, [&] {
    return lastmsg::record_at(perch, Direction::inbound, "amy", "two", 2).has_value();
  });
  const bool in_time = recorded.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  reading.reset();
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(recorded.get());
  EXPECT_EQ(must(os::read_from(held, 0)).substr(0, 10), R"({"at_ms":1)");
  EXPECT_EQ(lastmsg::read_at(perch, Direction::inbound), (LastMsg{2, "amy", "two"}));
  must(lastmsg::record_at(perch, Direction::inbound, "amy", "three", 3));
  EXPECT_EQ(lastmsg::read_at(perch, Direction::inbound), (LastMsg{3, "amy", "three"}));
}

}  // namespace
}  // namespace kiv::mail
