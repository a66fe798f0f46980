// The two questions that the harness API puts to the broker.

#include <thread>

#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "core/home/testing/test_home.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/testing/fake_broker.h"
#include "service/harness/reserved_bind.h"
#include "service/harness/user_input.h"

namespace kiv::harness {
namespace {

using home::testing::TestHome;

// What the call writes to standard error when the broker gives this reply, or with none is silent.
std::string lines_given(const TestHome& home, const std::optional<ipc::Frame>& reply,
                        const std::function<void()>& call) {
  // The broker lives in the child beside the call. The thread is declared after it and so is
  // joined before the broker goes away. With no reply to give, the thread ends without accepting,
  // and the call has to give up by itself.
  const auto run = os::testing::run_forked([&] {
    ipc::testing::FakeBroker broker(ipc::broker_socket_name(home));
    const std::jthread answering([&] {
      if (!reply) return;
      broker.accept();
      broker.receive();
      broker.send(*reply);
    });
    call();
  });
  EXPECT_EQ(run.status, 0) << run.out;
  return run.err;
}

TEST(ReservedBind, TheEngineRoomBindsOnlyWhileTheBrokerHasIt) {
  const TestHome home;
  // Only the exact lower-case id is reserved. No broker runs yet, so the reserved id is refused
  // when nobody can confirm that the broker has it.
  EXPECT_EQ(reserved_bind_refusal(home, "Engine-room"_id), std::nullopt);
  EXPECT_NE(reserved_bind_refusal(home, "engine-room"_id), std::nullopt);

  // Hosting the engine room and bringing it up both count. A row for bob raises the session count
  // to 1 but is no match, and an error from the broker refuses too.
  const std::pair<ipc::Frame, std::string> cases[] = {
      {ipc::SessionsReply{.sessions = {{.endpoint = "engine-room"}}}, ""},
      {ipc::SessionsReply{.bringing_up = {"engine-room"}}, ""},
      {ipc::SessionsReply{.sessions = {{.endpoint = "bob"}}},
       "ER_HOSTED_PROBE:no-row sessions=1 inflight=0\n"},
      {ipc::ErrorEvent{.message = "no"}, "ER_HOSTED_PROBE:query-failed err=no\n"},
  };
  for (const auto& [reply, finding] : cases) {
    // The expected line doubles as the expected verdict: a refusal has a finding, and a bind that
    // is let through prints nothing.
    const auto probe = [&] {
      EXPECT_EQ(reserved_bind_refusal(home, "engine-room"_id).has_value(), !finding.empty());
    };
    EXPECT_EQ(lines_given(home, reply, probe), finding);
  }
}

TEST(UserInput, ARefusalIsToldAndSilenceOnlyWhenTracing) {
  const TestHome home;
  const auto path = [&] { report_user_input(home, "bob"_id, "s1", "see /tmp/a.txt"); };
  const std::string declined = "HELPER_SERVE_FOR: target=bob outcome=declined reason=";
  EXPECT_EQ(lines_given(home, ipc::UserInputReported{}, path), "");
  // A reason in the reply is printed without tracing, while a broker that stays silent, below, is
  // passed over.
  EXPECT_EQ(lines_given(home, ipc::UserInputReported{"late"}, path), declined + "late\n");
  EXPECT_EQ(lines_given(home, std::nullopt, path), "");

  // Set for the rest of the test, so the same silence is now reported.
  const os::testing::ScopedEnv trace("KIV_PUMP_TRACE", "1");
  EXPECT_THAT(lines_given(home, std::nullopt, path),
              testing::StartsWith(declined + "receipt broker unanswered: "));
  // With an empty session id and a text that holds no path, even tracing has nothing to tell.
  EXPECT_EQ(lines_given(home, std::nullopt, [&] { report_user_input(home, "bob"_id, "", "hi"); }),
            "");
}

}  // namespace
}  // namespace kiv::harness
