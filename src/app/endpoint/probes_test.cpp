/*
 * Checks the probing with real threads: that a hung or failed probe gives the fallback, that a
 * window runs at once with its answers in order, and that unlisted rows are filled in from the
 * probes and rendered. Shared state is captured by value as a shared pointer, because a probe can
 * outlive the call that started it.
 */
#include "app/endpoint/probes.h"

#include <latch>
#include <memory>
#include <stdexcept>

#include <gmock/gmock.h>

#include "app/endpoint/unlisted.h"
#include "base/os/channel.h"

namespace kiv::endpoint {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(Probes, OneThatHangsOrThrowsGivesTheFallback) {
  // Nothing is ever sent on it, so the first probe blocks until the close at the end of the test
  // lets its thread go.
  const auto silence = std::make_shared<os::Channel<int>>(1);
  const std::vector<ProbeJob> jobs{{"hangs"}, {"throws"}, {"answers"}};
  const auto probe = [silence](const ProbeJob& job) {
    if (job.subject == "hangs") std::ignore = silence->receive();
    if (job.subject == "throws") throw std::runtime_error("a bug");
    return true;
  };
  // The first fallback comes from the budget running out, the second from the channel being closed
  // after the throw.
  EXPECT_THAT(probe_all_with(jobs, false, probe, 1s), ElementsAre(false, false, true));
  silence->close();
}

TEST(Probes, AWindowRunsTogetherAndTheAnswersKeepTheirOrder) {
  std::vector<ProbeJob> jobs;
  std::vector<int> expected;
  // Runs to 16 inclusive, which makes 17 jobs: a full window and one more.
  for (int at = 0; at <= int{probe_window}; ++at) {
    jobs.push_back({std::to_string(at)});
    expected.push_back(at);
  }
  const auto probe = [all = std::make_shared<std::latch>(probe_window)](const ProbeJob& job) {
    const int at = std::stoi(job.subject);
    // The latch opens only when all 16 of the first window are running together; run one after
    // another, they would time out and give -1. Job 16 stays away, as the latch is already used
    // up.
    if (at < int{probe_window}) all->arrive_and_wait();
    return at;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(probe_all_with(jobs, -1, probe, 20s), expected);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("Probing 17 nodes in batches of 16 — "));
}

TEST(Probes, OnlyUnlistedEndpointsWithANodeAreAsked) {
  std::vector<UnlistedRow> rows{{"ann", std::nullopt, "admits-inbound", "a rule"},
                                {"bob", std::string(64, 'b'), "recent-traffic", "mail"},
                                {"cy", std::string(64, 'c'), "invited-outbound", "a knock"}};
  probe_unlisted(rows, [](const ProbeJob& job, const std::string& probe_id) {
    EXPECT_THAT(probe_id, ::testing::MatchesRegex("p-[0-9a-f]{12}"));
    // Unknown is an answer here too: cy was asked and shows it, while ann, who has no node, shows
    // as not asked.
    return job.subject == "bob" ? peer::Presence::busy : peer::Presence::unknown;
  });
  EXPECT_EQ(
      render_unlisted(rows, {}),
      "Known to this node, not listed in a shared subnet\n"
      "  ann                      UNLISTED  admits-inbound    node unknown       not asked  a "
      "rule\n"
      "  bob                      UNLISTED  recent-traffic    bbbbbbbb…          busy       mail\n"
      "  cy                       UNLISTED  invited-outbound  cccccccc…          unknown    a "
      "knock\n"
      "  unknown — nobody answered, or their node cannot tell busy from offline (a relay-hosted "
      "peer)\n");
}

}  // namespace
}  // namespace kiv::endpoint
