// Runs the git program: under one fixed identity, never prompting, and within a time limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::context {

using GitArgs = std::vector<std::string>;

struct GitOptions {
  std::optional<Path> cwd;
  // The repository, as seen from where git runs. Otherwise git looks for one from there upwards.
  // The variables by which our own caller may name a repository never reach git.
  std::optional<std::string> git_dir;
  std::optional<std::string_view> input;
  os::Duration timeout = std::chrono::seconds(30);
  // For a look at a repository of the user's. Otherwise nothing of their setup applies: no
  // signing, hooks, templates, ignore rules or translated messages.
  bool user_configuration = false;
};

struct GitOutput {
  std::string out;
  std::string err;               // Empty unless it is UTF-8.
  std::optional<int> exit_code;  // None when a signal ended git.

  bool succeeded() const { return exit_code == 0; }
  // For an answer of one value, such as a commit id.
  std::string stdout_trimmed() const;
};

// Any exit status is a success here. Fails when git cannot be started, or with timed_out.
Result<GitOutput> run_git(const GitArgs& args, const GitOptions& options = {});
// Fails also unless the exit status is 0.
Result<GitOutput> run_git_ok(const GitArgs& args, const GitOptions& options = {});

// "git <args> failed (exit Some(1)): <standard error>".
Error git_failure(const GitArgs& args, const GitOutput& output);

}  // namespace kiv::context
