/*
 * Runs a table of replies through render_join_failure and matches each text against a pattern.
 */
#include "app/cli/subnet/join_verdict.h"

#include <gmock/gmock.h>

namespace kiv::cli::subnet {
namespace {

TEST(JoinVerdict, FollowsTheClassOfTheRefusal) {
  // "novel" stands for a class the code does not know: it falls back to the detail, as a reply
  // with no class set does.
  const std::pair<ipc::PairJoinReply, std::string> cases[] = {
      {{.detail = "why"}, "JOIN_FAIL:lab: why"},
      {{.failure_class = "novel", .detail = "why"}, "JOIN_FAIL:lab: why"},
      {{.failure_class = "no-seed-holder", .detail = "why"}, "NO_SEED_HOLDER:lab: .*\ndetail: why"},
      {{.failure_class = "rate-limited", .retry_after_secs = 120}, "JOIN_RATE_LIMITED:.* in 120s"},
      {{.failure_class = "rate-limited"}, "JOIN_BUSY:lab: .*"},
      {{.failure_class = "unknown-subnet"}, "JOIN_FAIL:lab: .* no subnet by that name"},
      {{.failure_class = "clock-skew"}, "JOIN_FAIL:lab: .* this machine's clock .*"},
  };
  // MatchesRegex has to match the whole text, so the .* for no-seed-holder must span the line
  // feeds of the checklist.
  for (const auto& [reply, pattern] : cases) {
    EXPECT_THAT(render_join_failure("lab", reply), testing::MatchesRegex(pattern));
  }
}

}  // namespace
}  // namespace kiv::cli::subnet
