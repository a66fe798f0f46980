/*
 * Checks the helper log in a temporary perch, first with one append after damaged text, then with
 * several processes appending while the log is trimmed.
 */
#include "core/mail/helper_fetch_log.h"

#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/split.h"
#include "core/home/perch.h"

namespace kiv::mail::helperline {
namespace {

using os::testing::must;

TEST(HelperFetchLog, ReadsPastDamagedLines) {
  const os::testing::TempDir perch;
  // The last line breaks off inside a string, after the first byte of a two-byte character. The
  // append must close it with a line feed, or the new record would be lost in it.
  const std::string damaged = "{\"path\":\"/a\",\"url\":\"u\",\"at_ms\":1}\n\n{\"msg_id\":\"\xc3";
  perch.write("helper-fetch.jsonl", damaged);
  const HelperLine line{"ID", "/b", "u", 2};
  must(append_at(home::Perch::listed(perch.path()), line));
  EXPECT_EQ(perch.read("helper-fetch.jsonl"),
            damaged + "\n" + R"({"msg_id":"ID","path":"/b","url":"u","at_ms":2})" + "\n");
  EXPECT_THAT(read_at(home::Perch::listed(perch.path())), testing::ElementsAre(line));
  EXPECT_THAT(append_at(home::Perch::listed(perch / "absent"), line),
              os::testing::FailsWith(ErrorKind::not_found));
}

TEST(HelperFetchLog, TrimsWithoutLosingWhatOthersAppend) {
  const os::testing::TempDir perch;
  perch.write("helper-fetch.jsonl", text::repeat("old\n", 250));
  os::testing::run_in_processes(4, [&](int) {
    for (std::uint64_t ms = 1; ms <= 50; ++ms)
      must(append_at(home::Perch::listed(perch.path()), {.at_ms = ms}));
  });
  const std::string content = perch.read("helper-fetch.jsonl");
  // 250 old lines and 4 * 50 new ones make 450. Of these 256 stay: all 200 new ones and 56 old.
  EXPECT_EQ(text::lines(content).size(), 256);
  EXPECT_EQ(content.find('{'), text::repeat("old\n", 56).size());
  const auto newest = read_at(home::Perch::listed(perch.path()));
  ASSERT_EQ(newest.size(), 64);
  // Each process appends 1 to 50 in order, so whichever writes last ends the log with 50.
  EXPECT_EQ(newest.back().at_ms, 50);
}

}  // namespace
}  // namespace kiv::mail::helperline
