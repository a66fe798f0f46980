/*
 * Starts git through os::run with an environment built anew for each call, and turns the outcome
 * into a GitOutput or an Error. run_git reports any exit status as output; run_git_ok builds on it
 * and makes a failed status an error through git_failure, which callers of run_git can use for
 * themselves.
 */
#include "core/context/git.h"

#include <algorithm>

#include "base/os/run.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/timefmt.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::context {
namespace {

constexpr const char* author_name = "kiv-core";
constexpr const char* author_email = "kiv-core@localhost";

// Git hands these to its hooks, and a hook may well run kiv.
constexpr std::string_view repository_variables[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_DIR",
    "GIT_GRAFT_FILE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_NAMESPACE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_PREFIX",
    "GIT_QUARANTINE_PATH",
    "GIT_SHALLOW_FILE",
    "GIT_WORK_TREE",
};

// With the user's configuration, GIT_CONFIG_PARAMETERS passes and GIT_DIR does not. Without it,
// both are withheld.
bool is_withheld(std::string_view variable, const GitOptions& options) {
  if (options.user_configuration) return std::ranges::count(repository_variables, variable) > 0;
  // A git installed out of the way finds its own parts by GIT_EXEC_PATH.
  return variable.starts_with("GIT_") && variable != "GIT_EXEC_PATH";
}

std::vector<os::EnvEdit> environment_for(const GitOptions& options) {
  std::vector<os::EnvEdit> env;
  for (const std::string& entry : os::environment_of({})) {
    std::string variable = entry.substr(0, entry.find('='));
    if (is_withheld(variable, options)) env.push_back({std::move(variable), std::nullopt});
  }
  // A GIT_DIR of the caller's gives two edits: its removal above, then the value here. When
  // options.git_dir is none, git searches upwards from its working directory.
  env.insert(env.end(), {{"GIT_AUTHOR_NAME", author_name},
                         {"GIT_AUTHOR_EMAIL", author_email},
                         {"GIT_COMMITTER_NAME", author_name},
                         {"GIT_COMMITTER_EMAIL", author_email},
                         {"GIT_TERMINAL_PROMPT", "0"},
                         {"GIT_DIR", options.git_dir}});
  // Withholding GIT_ variables is not enough, since git also reads the system's files and those
  // under HOME by itself. The C locale keeps its messages in one wording, so that they can be
  // matched.
  if (!options.user_configuration) {
    env.insert(env.end(), {{"GIT_CONFIG_NOSYSTEM", "1"},
                           {"GIT_ATTR_NOSYSTEM", "1"},
                           {"GIT_CONFIG_GLOBAL", "/dev/null"},
                           {"XDG_CONFIG_HOME", "/dev/null"},  // Global ignores and attributes.
                           {"GIT_TEMPLATE_DIR", ""},
                           {"LC_ALL", "C"}});
  }
  return env;
}

}  // namespace

std::string GitOutput::stdout_trimmed() const {
  return std::string(text::trim(text::utf8_lossy(out)));
}

Result<GitOutput> run_git(const GitArgs& args, const GitOptions& options) {
  auto run =
      os::run({.name = "git", .args = args, .cwd = options.cwd, .env = environment_for(options)},
              {.deadline = options.timeout, .input = options.input, .keeps_files_private = true});
  // Only a timeout is worded anew, with the arguments and the limit. Other errors pass on as they
  // are.
  if (!run && run.error().kind == ErrorKind::timed_out) {
    return fail(ErrorKind::timed_out, "git {} timed out after {}", text::quote(args),
                text::format_duration(options.timeout));
  }
  os::RunOutput output = KIV_TRY(std::move(run));
  // err ends up in error texts, which have to be UTF-8. out stays raw, since it may be the content
  // of a file.
  if (!text::is_valid_utf8(output.err)) output.err.clear();
  return GitOutput{std::move(output.out), std::move(output.err), output.status.code};
}

Result<GitOutput> run_git_ok(const GitArgs& args, const GitOptions& options) {
  GitOutput output = KIV_TRY(run_git(args, options));
  if (!output.succeeded()) return fail(git_failure(args, output));
  return output;
}

Error git_failure(const GitArgs& args, const GitOutput& output) {
  // trim drops git's final newline. When err was cleared, the text ends after the colon.
  return {.text = fmt::format("git {} failed (exit {}): {}", text::join(args, " "),
                              text::quote(output.exit_code), text::trim(output.err))};
}

}  // namespace kiv::context
