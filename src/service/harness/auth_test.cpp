/*
 * Checks who may act for an endpoint: a caller with the perch's api token, one with the session id
 * in its record, or one that takes over from an owner that has died. Most verdicts are reached in
 * a forked child, so that a case can compare both the outcome and the exact text on standard
 * error. Cases about a takeover read the record back as well, since success replaces its session
 * id and a refusal must leave it alone. While a session process hosted by the daemon runs, no
 * other session can take over, even if the record's own pid is dead.
 */
#include "service/harness/auth.h"

#include "base/os/process_identity.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "core/home/psyche_custody.h"
#include "core/home/session_process.h"
#include "core/home/testing/test_home.h"

namespace kiv::harness {
namespace {

using home::testing::dead_pid;
using home::testing::TestHome;
using enum AuthOutcome;

// Leaves the token unset, so that the outcome rests on the session id alone.
Proof session(std::string id) { return {.session_id = std::move(id)}; }

// Gives the lines that it wrote.
std::string expect_outcome(const TestHome& home, const Proof& proof, AuthOutcome outcome) {
  // The expectation runs in the child, so the parent has to check the exit status, and shows the
  // child's output when it is not zero.
  const auto run =
      os::testing::run_forked([&] { EXPECT_EQ(authenticate(home, "bob"_id, proof), outcome); });
  EXPECT_EQ(run.status, 0) << run.out;
  return run.err;
}

TEST(Proof, AnEmptyFlagShutsOutTheEnvironment) {
  const os::testing::ScopedEnv token("KIV_API_TOKEN", "t"), session_id("FEN_SESSION_ID", "s");
  EXPECT_THAT(Proof::resolve({}, {}), testing::FieldsAre("t", "s"));
  // The empty token flag gives no token instead of falling back to "t", and " x" keeps its space
  // and wins over "s".
  EXPECT_THAT(Proof::resolve("", " x"), testing::FieldsAre(std::nullopt, " x"));
}

TEST(Authenticate, TakesEitherTheTokenOrTheSession) {
  const TestHome home;
  // Asked before the perch is made: a missing perch has an outcome of its own, apart from a
  // refused proof.
  EXPECT_EQ(authenticate(home, "bob"_id, session("s1")), no_perch);
  home.make_perch("bob", {.session_id = "s1"});
  // The file ends in a newline and the proof "secret" still matches, so the line end is no part of
  // the token.
  home.dir.write("fenery/bob/api.token", "secret\n");
  // One good half is enough, whatever the other says. "secre" is a mere prefix of the token and
  // must not pass.
  const std::pair<Proof, AuthOutcome> cases[] = {
      {{"secret", "other"}, ok}, {{"wrong", "s1"}, ok},       {{"secre", {}}, refused},
      {{{}, {}}, refused},       {session("other"), refused},
  };
  for (const auto& [proof, outcome] : cases) EXPECT_EQ(expect_outcome(home, proof, outcome), "");
}

TEST(Authenticate, ANewSessionTakesOverFromADeadOwner) {
  const os::Pid dead = dead_pid();
  // Three owners that count as dead: a pid that is gone, a pid that is no number and is reported
  // as "?", and this process's own pid with a start time of 1, which shows that the pid now
  // belongs to another process than the recorded one.
  const std::pair<home::InfoJson, std::string> owners[] = {
      {{.pid = dead, .session_id = "s1"}, std::to_string(dead)},
      {{.pid = "text", .session_id = "s1"}, "?"},
      {{.pid = os::own_pid(), .session_id = "s1", .pid_started_at = 1},
       std::to_string(os::own_pid())},
  };
  for (const auto& [owner, pid] : owners) {
    // A takeover rewrites the record to s2, so each owner needs a home of its own.
    const TestHome home;
    home.make_perch("bob", owner);
    EXPECT_EQ(expect_outcome(home, session("s2"), ok),
              "SESSION_REPIN:bob: dead owner (pid " + pid +
                  ") — re-pinned session s1 -> s2 (dead-owner rescue)\n");
    EXPECT_EQ(home.info("bob").session_id, "s2");
  }
}

TEST(Authenticate, NoTakeOverByAnothersSessionOrOfAnUnboundPerch) {
  const TestHome home;
  // With a dead owner an unknown session would be let in, so the refusals below come from whose
  // session it is.
  home.make_perch("bob", {.pid = dead_pid(), .session_id = "s1"});
  home.make_perch("ann");
  home.make_perch("ann-w1", {.session_id = "worker's"});
  // The psyche's id is held in its custody file and not in a status record, so it is found by
  // another path than the worker's.
  os::testing::must(home::write_psyche_sid(home.make_bare_perch("ann-psyche"), "psyche's"));

  EXPECT_EQ(expect_outcome(home, session("worker's"), refused), "");
  EXPECT_THAT(expect_outcome(home, session("psyche's"), refused),
              testing::StartsWith("PSYCHE_CUSTODY_SQUAT:bob dead-owner re-pin refused"));
  EXPECT_EQ(home.info("bob").session_id, "s1");

  // An empty session id means that the perch is unbound. The dead pid is still there, but there is
  // no session to take over from.
  os::testing::must(home::mutate_info(home.perch("bob"), [](auto& info) { info.session_id = ""; }));
  EXPECT_EQ(expect_outcome(home, session("s2"), refused), "");
}

// The daemon hosts a session for bob whose first process is this one. The record's session was
// bound by a process that began before it, an earlier session's, or after it, its own program's.
TEST(Authenticate, ASessionThatTheDaemonHostsHoldsTheEndpointAndEndsTheOneBefore) {
  // This process outlives every case, so the hosted session that it plays is running throughout.
  const auto running = home::KnownProcess::of(os::own_pid()).value();
  const struct {
    std::uint64_t bound_at;
    AuthOutcome own, other;
  } cases[] = {
      {running.started_at - 1, refused, refused},
      {running.started_at, ok, refused},
      {running.started_at + 1, ok, refused},
  };
  for (const auto& c : cases) {
    const TestHome home;
    home.make_perch("bob", {.pid = dead_pid(), .session_id = "s1", .pid_started_at = c.bound_at});
    home.dir.write("fenery/bob/api.token", "secret");
    os::testing::must(home::write_session_process(
        home.perch("bob"), {.boot = os::boot_id().value(), .session = running, .daemon = running}));
    EXPECT_EQ(expect_outcome(home, session("s1"), c.own), "");
    EXPECT_EQ(expect_outcome(home, session("s2"), c.other), "");
    EXPECT_EQ(expect_outcome(home, {"secret", "s0"}, ok), "");
    // The later check has to agree with the first verdict for the same proof.
    EXPECT_EQ(still_admitted(home, "bob"_id, session("s1")), c.own == ok);
    EXPECT_EQ(home.info("bob").session_id, "s1");
  }
  // Once it has ended, the record's session is its last, and may be taken over.
  const TestHome home;
  home.make_perch("bob", {.pid = dead_pid(), .session_id = "s1", .pid_started_at = 1});
  // The pid is dead although the start time is real, so the hosted session counts as ended. The
  // record was bound at 1, long before that start, which would have shut s1 out had the process
  // still run.
  const home::KnownProcess gone{dead_pid(), running.started_at};
  os::testing::must(home::write_session_process(
      home.perch("bob"), {.boot = os::boot_id().value(), .session = gone, .daemon = running}));
  EXPECT_EQ(expect_outcome(home, session("s1"), ok), "");
  // Comes after the check of s1, because this takeover replaces s1 in the record.
  EXPECT_THAT(expect_outcome(home, session("s2"), ok), testing::StartsWith("SESSION_REPIN:bob"));
}

TEST(Authenticate, AWorkerKnowsItsOwnSessionAndItsParents) {
  const TestHome home;
  home.make_perch("bob", {.session_id = "now"});
  home.make_perch("bob-w1", {.pid = dead_pid(), .session_id = "then"});
  home.dir.write("fenery/bob/api.token", "secret");
  EXPECT_EQ(worker_authenticate(home, "bob-w1"_id, session("then")), ok);
  // The parent's session admits a caller to the worker's perch, but the parent's token on the next
  // line does not.
  EXPECT_EQ(worker_authenticate(home, "bob-w1"_id, session("now")), ok);
  EXPECT_EQ(worker_authenticate(home, "bob-w1"_id, {"secret", "other"}), refused);
  // The parent's session is good, yet without a perch for bob-w2 there is nothing to be admitted
  // to.
  EXPECT_EQ(worker_authenticate(home, "bob-w2"_id, session("now")), no_perch);
}

}  // namespace
}  // namespace kiv::harness
