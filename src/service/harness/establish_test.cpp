/*
 * Checks what a bind writes to a perch, what it keeps from the record before it, and when it is
 * refused. The cases bind from this test process, which is alive, so it is a live owner for any
 * later bind under another session. Former owners are made up by writing a record first, with a
 * dead pid or a start time that does not fit. Results are mostly read back from the home's files,
 * so the tests cover what was stored and not just what was returned.
 */
#include "service/harness/establish.h"

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/scoped_env.h"
#include "core/adapter/testing/install.h"
#include "core/home/perch.h"
#include "core/home/psyche_custody.h"
#include "core/home/sessions_log.h"
#include "core/mail/io_log.h"
#include "core/trust/testing/subnets.h"
#include "service/harness/api_token.h"

namespace kiv::harness {
namespace {

using home::InfoJson;
using home::testing::dead_pid;
using home::testing::TestHome;
using os::testing::FailsWith;
using os::testing::must;

Result<std::string, BindError> bind_bob(const TestHome& home, const Binding& binding) {
  return establish_perch(home, "bob"_id, binding);
}

// Each call has a new home, so the given record is the sole history that the bind can see.
InfoJson rebound(const InfoJson& before, const Binding& binding) {
  const TestHome home;
  home.make_perch("bob", before);
  must(bind_bob(home, binding));
  return home.info("bob");
}

TEST(Establish, ASessionStartsOnceAndTheTokenStays) {
  const TestHome home;
  const std::string token = must(bind_bob(home, {.session_id = "s1"}));
  EXPECT_THAT(token, testing::MatchesRegex("[0-9a-f]{64}"));
  const home::Perch perch = home.perch("bob");
  // Kept to compare with the file after the second bind: being the same file shows that the token
  // was not replaced by a new one.
  const auto file = must(os::file_info(perch.dir() / "api.token"));
  EXPECT_EQ(file.mode, 0600);
  EXPECT_TRUE(os::exists(perch.dir() / "ready"));
  EXPECT_EQ(home.info("bob").pid_started_at, os::process_started_at(os::own_pid()));

  // The same session binds again while its owner is alive. That is no conflict, and it adds
  // neither a second session row nor a second boot.
  EXPECT_EQ(must(bind_bob(home, {.session_id = "s1"})), token);
  EXPECT_TRUE(must(os::file_info(perch.dir() / "api.token")).is_same_file(file));
  EXPECT_EQ(home::sessions_log::read_all(perch).size(), 1);
  EXPECT_THAT(mail::iolog::read_after_at(perch, 0).rows,
              testing::ElementsAre(testing::Field(&mail::IoLogRow::kind, "boot")));
}

TEST(Establish, RacingBindsAgreeOnTheToken) {
  const TestHome home;
  // The binds run in processes of their own, so each leaves its token in a file named by its
  // number.
  os::testing::run_in_processes(8, [&](int n) {
    home.dir.write(std::to_string(n), must(bind_bob(home, {.session_id = "s1"})));
  });
  // All eight must have been given the token that is stored in the end. A process that minted its
  // own and lost the race would differ here.
  for (int n = 0; n < 8; ++n)
    EXPECT_EQ(home.dir.read(std::to_string(n)), read_token(home.perch("bob")));
}

TEST(Establish, OnlyALiveOwnerUnderAnotherSessionIsInTheWay) {
  const TestHome home;
  must(bind_bob(home, {.session_id = "s1"}));
  // The second bind comes from the very process that owns the perch and is still refused: the
  // session decides, not the pid.
  EXPECT_EQ(bind_bob(home, {.session_id = "s2"}).error(),
            (BindError{BindFailure::conflict, "CONFLICT:bob is live under session s1"}));

  // None of these is in the way: a dead pid, a pid that is no number, this pid with a start time
  // that is not its own, and a live pid whose record has no session.
  const InfoJson former_owners[] = {
      {.pid = dead_pid(), .session_id = "s1"},
      {.pid = "text", .session_id = "s1"},
      {.pid = os::own_pid(), .session_id = "s1", .pid_started_at = 1},
      {.pid = os::own_pid()},
  };
  for (const InfoJson& owner : former_owners) {
    EXPECT_EQ(rebound(owner, {.session_id = "s2"}).session_id, "s2");
  }
}

TEST(Establish, RefusesAPsychesSessionAndAnUnknownHome) {
  const TestHome home;
  // The home is recorded before this node holds any subnet, and is what ann's worker takes over
  // further down.
  home.make_perch("ann", {.home_subnet = "work"});
  must(home::write_psyche_sid(home.make_bare_perch("ann-psyche"), "held"));
  EXPECT_THAT(bind_bob(home, {.session_id = "held"}), FailsWith(BindFailure::psyche_custody_squat));
  // The refusal came before any directory was made.
  EXPECT_FALSE(os::exists(home.perch("bob").dir()));

  trust::testing::hold_subnet(home, "work");
  trust::testing::hold_subnet(home, "play");
  // With two subnets held and none named, there is no telling which is bob's home. Naming "play"
  // on the next line settles it.
  EXPECT_THAT(bind_bob(home, {.session_id = "s1"}), FailsWith(BindFailure::anchor_refused));
  must(bind_bob(home, {.session_id = "s1", .subnet = "play"}));
  // Names no subnet either, but the worker takes "work" from ann, so the choice between the two
  // does not arise.
  must(establish_perch(home, "ann-w1"_id, {.session_id = "s2"}));
  EXPECT_EQ(home.info("bob").home_subnet, "play");
  EXPECT_EQ(home.info("ann-w1").home_subnet, "work");
}

TEST(Establish, ARebindKeepsWhatOutlivesASession) {
  // Offline and dormant since 5 together, so that the session id alone decides below whether the
  // rest is kept.
  const InfoJson before{.pid = dead_pid(),
                        .session_id = "s1",
                        .type = protocol::EndpointType::Kind::ready_agent,
                        .cwd = "/old",
                        .status = home::Status::offline,
                        .seats = {.driven_by = "beta"},
                        .rest = {.state = home::RestState::dormant, .dormant_since_ms = 5},
                        .read_env = {{"A", "1"}}};
  // The binding names neither a type nor a directory, so both come from the old record, as does
  // the rest.
  const InfoJson same = rebound(before, {.session_id = "s1"});
  EXPECT_EQ(std::tie(same.type, same.cwd, same.rest, same.read_env),
            std::tie(before.type, before.cwd, before.rest, before.read_env));
  // These describe the holder that has gone, so even the same session starts without them.
  EXPECT_FALSE(same.status || same.seats.driven_by);

  // Here the binding names its type and directory, which win over the recorded ones. The new
  // session ends the dormancy and clears its time.
  const InfoJson next =
      rebound(before, {.session_id = "s2",
                       .endpoint_type = protocol::EndpointType::from_tag("gateway"),
                       .cwd = "/new"});
  EXPECT_THAT(std::tie(next.type, next.cwd, next.rest.state, next.rest.dormant_since_ms),
              testing::FieldsAre(protocol::EndpointType::from_tag("gateway"), "/new",
                                 home::RestState::active, std::nullopt));
}

TEST(Establish, ControllableEndsWithTheRelayThatHadIt) {
  using enum home::Control;
  // The former owner is always dead, so the result depends on its role, on the control it left and
  // on who binds now.
  const auto after = [](home::PidRole role, home::Control control, BindCaller caller) {
    return rebound({.pid = dead_pid(), .hosting = {.control = control}, .pid_role = role},
                   {.session_id = "s1", .caller = caller})
        .hosting.control;
  };
  // Only a dead relay that was controllable loses its control. The last case shows that an
  // agent_bind sets by_broker whatever was there before.
  EXPECT_EQ(after(home::PidRole::relay, by_broker, BindCaller::listener), unclaimed);
  EXPECT_EQ(after(home::PidRole::relay, not_by_broker, BindCaller::open_bind), not_by_broker);
  EXPECT_EQ(after(home::PidRole::binder, by_broker, BindCaller::listener), by_broker);
  EXPECT_EQ(after(home::PidRole::relay, not_by_broker, BindCaller::agent_bind), by_broker);
}

TEST(Establish, CapturesTheVariablesThatTheAdapterReads) {
  const TestHome home;
  adapter::testing::install(home, "demo", "[env]\nDEMO_HOME = { direction = 'read' }");
  // Must be set before the bind, because the value is captured from the environment at that
  // moment.
  const os::testing::ScopedEnv variable("DEMO_HOME", "/demo");
  must(bind_bob(home, {.session_id = "s1", .adapter = "demo"}));
  // The value itself is stored in the record, so it can be read from there after the variable has
  // gone.
  EXPECT_THAT(home.info("bob").read_env, testing::ElementsAre(testing::Pair("DEMO_HOME", "/demo")));
}

}  // namespace
}  // namespace kiv::harness
