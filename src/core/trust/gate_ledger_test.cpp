/*
 * Checks how wrong codes at a gate are counted and slowed down. The first test hands plain values
 * to classify_attempt, without touching a file. The others go through record_attempt on a
 * temporary home, where a gate's count lives in a JSON file, and look at what a later attempt,
 * another gate or a competing process makes of that count.
 */
#include "core/trust/gate_ledger.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::trust {
namespace {

using home::testing::TestHome;
using os::testing::must;
using enum CodeAttempt;
using Kind = AttemptClass::Kind;

TEST(GateLedger, EachWrongCodeDoublesTheWaitUpToAnHour) {
  constexpr std::uint64_t then = 10'000;
  constexpr std::uint64_t hour = 3'600'000;
  // After one failure the wait is 1000 ms, so at 999 ms there is 1 left. A clock that reads 5 ms
  // before the last failure still gives 2000, not 2005. The thirteenth failure would make
  // 4,096,000 ms and is cut to the hour, and a full counter stays at UINT32_MAX instead of
  // wrapping to 0.
  const struct {
    std::uint32_t failures;
    std::uint64_t now_ms;
    CodeAttempt attempt;
    AttemptClass verdict;
  } cases[] = {
      {0, then, right_code, {Kind::pass}},
      {0, then, no_code, {Kind::uncounted}},
      {0, then, wrong_code, {Kind::fail, 1, 1000, false}},
      {1, then + 999, right_code, {.kind = Kind::wait, .retry_in_ms = 1}},
      {1, then + 1000, right_code, {Kind::pass}},
      {2, then - 5, no_code, {.kind = Kind::wait, .retry_in_ms = 2000}},
      {2, then + hour, wrong_code, {Kind::fail, 3, 4000, false}},
      {3, then + hour, wrong_code, {Kind::fail, 4, 8000, true}},
      {12, then + hour, wrong_code, {Kind::fail, 13, hour, true}},
      {UINT32_MAX, then + hour, wrong_code, {Kind::fail, UINT32_MAX, hour, true}},
  };
  for (const auto& [failures, now_ms, attempt, verdict] : cases) {
    EXPECT_EQ(classify_attempt({failures, then}, now_ms, attempt), verdict) << failures;
  }
}

TEST(GateLedger, OnlyARightCodeAtItsOwnGateResetsIt) {
  const TestHome home;
  EXPECT_EQ(must(record_attempt(home, CodeGate::empower, 50, wrong_code)).kind, Kind::fail);
  // Only 10 ms of the 1000 have passed, so even the right code has to wait. It is not counted
  // either: the file below still says one failure, at 50.
  EXPECT_EQ(must(record_attempt(home, CodeGate::empower, 60, right_code)).kind, Kind::wait);
  EXPECT_EQ(must(record_attempt(home, CodeGate::bring_up, 60, right_code)).kind, Kind::pass);
  EXPECT_EQ(must(record_attempt(home, CodeGate::empower, 2000, no_code)).kind, Kind::uncounted);
  EXPECT_EQ(home.dir.read("identity/trust/engine-room-empower-gate.json"),
            "{\n  \"failures\": 1,\n  \"last_failure_ms\": 50\n}");

  EXPECT_EQ(must(record_attempt(home, CodeGate::empower, 2000, right_code)).kind, Kind::pass);
  EXPECT_EQ(GateLedger::load(home, CodeGate::empower), GateLedger{});
}

TEST(GateLedger, AGateThatCannotCountPassesNoCode) {
  const TestHome home;
  // A directory where the ledger file belongs keeps it from being read or written as a file.
  must(os::create_directories(gate_ledger_file(home, CodeGate::bring_up)));
  EXPECT_FALSE(record_attempt(home, CodeGate::bring_up, 1, right_code));
}

TEST(GateLedger, OfGuessesMadeAtOnceOnlyOneIsJudged) {
  const TestHome home;
  os::testing::run_in_processes(12, [&](int) {
    // All twelve give the time 1, so once one failure is recorded the others fall inside its wait.
    // A second judged guess would make the file "xx".
    const auto verdict = must(record_attempt(home, CodeGate::seal_ceremony, 1, wrong_code));
    if (verdict.kind != Kind::wait) must(os::append_file(home / "judged", "x"));
  });
  EXPECT_EQ(home.dir.read("judged"), "x");
}

}  // namespace
}  // namespace kiv::trust
