/*
 * Checks the exact text that append_at puts on disk, and that read_all_at returns the same results
 * from a file that already holds damaged lines.
 */
#include "core/mail/dispatch_results.h"

#include "base/json/json.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/perch.h"

namespace kiv::mail::dispatchresults {
namespace {

using namespace dispatch_status;
using os::testing::must;

// One result for each status, with at_ms rising from 1 to 5 so that a change of order shows.
const std::vector<DispatchResult> results{
    {"a", "b", Delivered{}, 1}, {"a", "b", NoPerch{}, 2},          {"a", "b", NotDelivered{-1}, 3},
    {"a", {}, SealMinted{}, 4}, {"a", {}, SealRefused{"late"}, 5},
};

TEST(DispatchResults, AreWrittenOneToALine) {
  const os::testing::TempDir dir;
  must(append_at(home::Perch::listed(dir / "a"), {}));
  EXPECT_THAT(dir.names(), testing::IsEmpty());
  must(append_at(home::Perch::listed(dir / "a"), results));
  EXPECT_EQ(dir.read("a/dispatch-results.jsonl"),
            R"({"from":"a","target":"b","status":"delivered","at_ms":1}
{"from":"a","target":"b","status":"no_perch","at_ms":2}
{"from":"a","target":"b","status":{"not_delivered":{"code":-1}},"at_ms":3}
{"from":"a","status":"seal_minted","at_ms":4}
{"from":"a","status":{"seal_refused":{"reason":"late"}},"at_ms":5}
)");
}

TEST(DispatchResults, AreReadPastDamagedLines) {
  const os::testing::TempDir perch;
  // An empty line, a not_delivered without its required code, and a tail cut off inside a UTF-8
  // character with no newline, which must not swallow the first result appended.
  perch.write("dispatch-results.jsonl",
              "\n{\"from\":\"a\",\"status\":\"not_delivered\",\"at_ms\":1}\n{\"from\":\"\xc3");
  must(append_at(home::Perch::listed(perch.path()), results));
  EXPECT_EQ(json::write(read_all_at(home::Perch::listed(perch.path()))), json::write(results));
}

}  // namespace
}  // namespace kiv::mail::dispatchresults
