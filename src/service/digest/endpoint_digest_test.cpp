#include "service/digest/endpoint_digest.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "core/adapter/testing/install.h"
#include "core/home/perch.h"
#include "core/home/sessions_log.h"

namespace kiv::digest {
namespace {

using adapter::testing::install;
using home::testing::TestHome;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::vector<Turn> project(const TestHome& home, const DigestOverride& over = {}) {
  return project_endpoint_digest(home, "bob"_id, over);
}

void log(const TestHome& home, std::string_view lines) {
  home.dir.write("fenery/bob/digest.log", lines);
  home.dir.write("fenery/bob/.idle", "");
}

TEST(EndpointDigest, ReadsTheLogOfAnEndpointWithoutExtractor) {
  const TestHome home;
  log(home,
      "\n"
      R"({"context_kind":"brief","body":"read me"})"
      "\n"
      "not json\n"
      R"({"role":"input","text":"go"})"
      "\n"
      R"({"role":"agent"})"
      "\r\n"
      R"({"role":"agent","text":"done"})"
      "\n");
  CaptureStderr();
  const auto turns = project(home);
  EXPECT_THAT(GetCapturedStderr(),
              ::testing::StartsWith(
                  "DIGEST_SKIP:bob dropped=1 first_line=3 reason=not a valid contract record: "));
  // Nothing has a time, so the context entry keeps its place after the records.
  EXPECT_EQ(turns, (std::vector<Turn>{
                       {.input = "go",
                        .entries = {AgentEntry{"done", 5}, ContextEntry{"brief", "read me", {}}},
                        .input_seq = 3},
                   }));
  CaptureStderr();
  EXPECT_TRUE(project(home, {.window_turns = 0}).empty());
  GetCapturedStderr();
  EXPECT_TRUE(project_endpoint_digest(home, "ann"_id, {}).empty());
}

TEST(EndpointDigest, MergesContextEntriesByTime) {
  const std::vector<TimelineItem> records = {
      RecordItem{{DigestRole::input, "b", {}, "2"}, 0},
      RecordItem{{DigestRole::agent, "c"}, 1},
      RecordItem{{DigestRole::agent, "a", {}, "1"}, 2},
  };
  EXPECT_EQ(merge_by_ts(records, {}).size(), 3U);
  const auto merged = merge_by_ts(records, {{"k", "x", "10"}, {"k", "y", {}}, {"k", "z", "2"}});
  std::vector<std::string> order;
  for (const TimelineItem& item : merged) {
    if (const auto* record = std::get_if<RecordItem>(&item)) order.push_back(record->record.text);
    if (const auto* context = std::get_if<ContextRecord>(&item)) order.push_back(context->body);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("y", "a", "x", "b", "c", "z"));
}

constexpr std::string_view extractor = R"(
case "$1" in
  s1) echo '{"role":"input","text":"start","ts":"1"}'
      echo '{"role":"agent","text":"same","ts":"2"}' ;;
  s2) echo '{"role":"agent","text":"same","ts":"2"}  '
      echo '{"role":"agent","text":"twice","ts":"3"}'
      echo '{"role":"agent","text":"twice","ts":"3"}'
      echo oops ;;
  *) exit 3 ;;
esac
)";

TEST(EndpointDigest, RunsTheExtractorOverTheLastSessions) {
  const TestHome home;
  home.dir.write("sources/demo/extract.sh", extractor);
  install(home, "demo",
          "[digest]\nstrategy = 'fetcher'\nextractor = 'sh {adapter_dir}/extract.sh {session_id}'\n"
          "window_turns = 1\n");
  const home::Perch perch = home.make_perch("bob", {.adapter = "demo"});
  log(home, R"({"role":"agent","text":"from the log, which an extractor replaces"})"
            "\n");
  for (const auto& [session, trigger] : {std::pair{"s1", home::SessionTrigger::boot},
                                         {"s2", home::SessionTrigger::clear},
                                         {"s3", home::SessionTrigger::compact}}) {
    ASSERT_TRUE(
        home::sessions_log::append(perch, {.ts = "t", .session_id = session, .trigger = trigger}));
  }
  CaptureStderr();
  const auto turns = project(home, {.window_turns = 5});
  EXPECT_THAT(GetCapturedStderr(),
              ::testing::StartsWith("DIGEST_SKIP:bob dropped=1 first_session=s2 first_line=4 "
                                    "reason=not a valid contract record: "));
  // What a later session repeats is that session's, and s3's extractor failed.
  const std::uint64_t s2 = std::uint64_t{1} << 32;
  EXPECT_EQ(turns, (std::vector<Turn>{
                       {.input = "start", .input_seq = 0},
                       {.entries = {BoundaryEntry{"clear", "t"}}},
                       {.entries = {AgentEntry{"same", s2, "2"}, AgentEntry{"twice", s2 | 1, "3"},
                                    AgentEntry{"twice", s2 | 2, "3"}}},
                       {.entries = {BoundaryEntry{"compact", "t"}}},
                   }));
  // The manifest's window holds when no request overrides it.
  CaptureStderr();
  EXPECT_EQ(project(home).front(), turns.front());
  GetCapturedStderr();
}

TEST(CommonPrefix, CountsTheEqualLeadingTurns) {
  const Turn a{.input = "a"}, b{.input = "b"};
  EXPECT_EQ(common_prefix_len({a, b}, {a, b, a}), 2U);
  EXPECT_EQ(common_prefix_len({a, b}, {a, Turn{.input = "b", .partial = true}}), 1U);
  EXPECT_EQ(common_prefix_len({}, {a}), 0U);
}

}  // namespace
}  // namespace kiv::digest
