/*
 * Runs real scripts and shell commands through a runtime and through the bounded runner beneath
 * it. The scripts echo what they were given, so the expectations cover keys, input, environment
 * and exit code as the process saw them. Other tests settle the working directory without starting
 * anything, follow a child whose handle was dropped, and match each failure to its kind and text.
 */
#include "core/adapter/runtime.h"

#include "base/os/process_identity.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "core/adapter/identity_env.h"
#include "core/adapter/testing/manifests.h"
#include "core/home/testing/test_home.h"

namespace kiv::adapter {
namespace {

using namespace std::chrono_literals;
using home::testing::TestHome;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using os::testing::ScopedEnv;

// The home doubles as the adapter's directory, so a script written into it is found by its bare
// name in a role's command.
ManifestRuntime runtime_with(const TestHome& home, const std::string& notif_role) {
  const std::string text = testing::manifest_text("[session.notif]\n" + notif_role);
  return {.home = home,
          .manifest = must(Manifest::from_toml_str(text)),
          .adapter_dir = home.root(),
          .adapter_name = "demo"};
}

TEST(Runtime, ARoleGetsItsKeysInputAndEnvironmentButNoIdentity) {
  const TestHome home;
  // Prints arguments, input and variables between bars. The last field joins the variables that
  // must be absent: `${NAME-}` gives nothing for an unset one, so an "x" there betrays a leak.
  home.dir.write_script("tool", R"(
    echo "$1|$2|$(cat)|$GUARD|$GIVEN|${DROPPED-}${KIV_AGENT_ID-}${KIV_ENDPOINT_ID-}"
    printf 'bad \377 byte' >&2
    exit 3)");
  const ScopedEnv dropped("DROPPED", "x");
  const ScopedEnv agent("KIV_AGENT_ID", "x");
  ManifestRuntime runtime = runtime_with(home, R"(
    command = "tool {adapter_dir} {adapter_name}"
    env_remove = ["DROPPED", "GIVEN"]
    recursion_guard_env = "GUARD"
  )");
  // Each entry meets a rule: GIVEN is removed by the role but set again here, GUARD loses to the
  // role's recursion guard, and the endpoint's identity must not get through.
  runtime.spawn_env = {{"GIVEN", "given"}, {"GUARD", "0"}, {"KIV_ENDPOINT_ID", "x"}};

  const BoundedOutput ran = must(runtime.run_bounded("notif", {{"adapter_name", "the caller's"}},
                                                     {.budget = patience, .input = "fed"}));
  EXPECT_EQ(ran.out, fmt::format("{}|the caller's|fed|1|given|\n", home.root()));
  // The byte \377 is never valid in UTF-8, so it arrives as the replacement character.
  EXPECT_EQ(ran.err, "bad \ufffd byte");
  // A nonzero exit is a result and not an error: `must` accepted the run.
  EXPECT_EQ(ran.code, 3);

  // Unlike the withholding above, which concerns a child, this clears the variable from the test's
  // own environment.
  scrub_identity_env();
  EXPECT_EQ(os::env("KIV_AGENT_ID"), std::nullopt);
}

TEST(Runtime, TheEngineRoomIsHeldToItsOwnDirectory) {
  const TestHome home;
  const struct {
    const char *endpoint, *role_cwd;
    Path cwd;
    bool warns;
  } cases[] = {
      {"bob", "", "/given", false},
      {"bob", "cwd = '~/{adapter_name}'", "~/demo", false},
      {"engine-room", "", home.engine_room_cwd(), false},
      {"engine-room", "cwd = '/{unfilled}'", home.engine_room_cwd(), true},
  };
  // In the last case {unfilled} has no value, so filling the template would be an error; the
  // engine room passes because its role's directory is ignored. For "bob" the key is filled but
  // the tilde stays as written.
  for (const auto& c : cases) {
    ManifestRuntime runtime = runtime_with(home, fmt::format("command = 'x'\n{}", c.role_cwd));
    runtime.spawn_cwd = "/given";
    runtime.endpoint_id = c.endpoint;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(must(runtime.command_for(*must(runtime.role("notif")), {})).cwd, c.cwd);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().starts_with("ER_CWD_FORCED: "), c.warns);
  }
}

TEST(Runtime, AForgottenSessionRunsOnAndLeavesNoZombie) {
  const TestHome home;
  // Runs until the file exists, so the test decides when the process ends.
  home.dir.write_script("wait-for", R"(until [ -e "$1" ]; do sleep 0.01; done)");
  const ManifestRuntime runtime = runtime_with(home, "command = 'wait-for {adapter_dir}/go'");
  EXPECT_THAT(runtime.spawn_session("signoff", {}), FailsWith(RuntimeErrorKind::missing_role));

  // The child's handle is a temporary, gone at the end of this statement; only the process ID is
  // kept.
  const os::Pid pid = must(runtime.spawn_session("notif", {})).pid();
  EXPECT_TRUE(os::is_process_alive(pid));
  home.dir.write("go", "");
  // A zombie would still hold its process ID, so its absence shows that the child was reaped as
  // well as ended.
  EXPECT_TRUE(
      os::testing::wait_until([&] { return os::process_exists(pid) == os::Existence::no; }));
}

TEST(BoundedCommand, ARunThatDoesNotEndByItselfSaysWhy) {
  const struct {
    const char* command;
    RuntimeError error;
  } cases[] = {
      {" ", {RuntimeErrorKind::empty_command, "command template produced an empty command"}},
      {"./no-such-program",
       {RuntimeErrorKind::program_missing,
        "failed to spawn session: No such file or directory (os error 2)"}},
      {"no-such-program-on-path",
       {RuntimeErrorKind::program_missing,
        "failed to spawn session: No such file or directory (os error 2)"}},
      {"/dev/null",
       {RuntimeErrorKind::spawn_failed,
        "failed to spawn session: Permission denied (os error 13)"}},
      {R"(sh   -c "sleep {secs} & wait")",
       {RuntimeErrorKind::timed_out,
        "bounded invocation timed out after 50ms (killed): sh -c sleep 60 & wait"}},
  };
  // The timed-out label shows how a command is split: runs of spaces collapse, quotes are dropped,
  // and {secs} is filled with 60. A run that succeeds gives an empty error, which matches none of
  // the cases.
  for (const auto& [command, error] : cases) {
    const auto ran = run_bounded_command(command, {{"secs", "60"}}, {.budget = 50ms});
    EXPECT_EQ(ran ? RuntimeError{} : ran.error(), error) << command;
  }
}

}  // namespace
}  // namespace kiv::adapter
