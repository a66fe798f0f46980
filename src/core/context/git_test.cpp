/*
 * Puts a shell script in place of git to bring about endings that the real program seldom gives:
 * odd exit codes, signals, hangs and locked configuration. git_does replaces the script, so one
 * test can go through several behaviours.
 */
#include "core/context/git.h"

#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/temp_dir.h"
#include "core/context/repository_init.h"

namespace kiv::context {
namespace {

using namespace std::chrono_literals;

// A script in git's place.
class StandInGit : public ::testing::Test {
 protected:
  void git_does(std::string_view commands) const { dir_.write_script("bin/git", commands); }

  const os::testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it. The script's directory comes first in PATH
  // and hides the real git.
  const os::testing::ScopedEnv path_{"PATH", fmt::format("{}:/usr/bin:/bin", dir_ / "bin")};
};

TEST_F(StandInGit, FailuresSayWhatWasRunAndHowItEnded) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo ' no such thing ' >&2; exit 128", "git a b failed (exit Some(128)): no such thing"},
      {"printf 'bad \\377' >&2; exit 1", "git a b failed (exit Some(1)): "},
      {"kill -9 $$", "git a b failed (exit None): "},
  };
  for (const auto& [script, expected] : cases) {
    git_does(script);
    EXPECT_TRUE(run_git({"a", "b"}));
    EXPECT_EQ(run_git_ok({"a", "b"}).error().text, expected);
  }
  // With exec, sleep takes the shell's place, so there is one process to end at the limit.
  git_does("exec sleep 60");
  EXPECT_EQ(run_git({"a", "b"}, {.timeout = 50ms}).error(),
            (Error{ErrorKind::timed_out, R"(git ["a", "b"] timed out after 50ms)"}));
}

TEST_F(StandInGit, CreatingTheRepositoryRetriesOnlyWhatMayPass) {
  const auto config_does = [&](std::string_view commands) {
    // init succeeds, and a --get exits with 1, git's answer for a key that is not set. What is
    // left to the given commands is the call that sets a value.
    git_does(fmt::format("[ $1 = init ] && exit 0; [ $4 = --get ] && exit 1; {}", commands));
  };
  // No word of a lock here, so the first failure is final and has the plain form.
  config_does("echo disk on fire >&2; exit 4");
  EXPECT_EQ(ensure_repository(dir_ / "repo").error().text,
            "git config core.autocrlf false failed (exit Some(4)): disk on fire");
  config_does("echo Could not lock it >&2; exit 255");
  EXPECT_EQ(ensure_repository(dir_ / "repo").error().text,
            "git config core.autocrlf false: config stayed contended after 15 attempts: "
            "Could not lock it");
  // The first attempt leaves a marker and fails; later ones find the marker and succeed.
  config_does("[ -e $2/tried ] && exit 0; touch $2/tried; echo could not lock >&2; exit 255");
  EXPECT_TRUE(ensure_repository(dir_ / "repo"));

  git_does("exit 1");
  EXPECT_THAT(ensure_repository(dir_ / "repo").error().text,
              ::testing::StartsWith("git init --bare did not produce a repo after 20 attempts: "));
}

}  // namespace
}  // namespace kiv::context
