#include "app/cli/elevation_argv.h"

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/text/escape.h"
#include "base/text/split.h"
#include "base/text/utf8.h"

namespace kiv::cli {
namespace {

Argv joined(Argv front, std::span<const std::string> back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

}  // namespace

Argv rerun_argv(const std::string& exe, std::span<const std::string> args, const Argv& variables) {
  Argv command = joined({exe}, args);
  Argv assignments = variables;
  if (const auto home = os::env_nonempty("KIV_HOME"); home && text::is_valid_utf8(*home)) {
    // Absolute, because pkexec changes the working directory.
    assignments.push_back("KIV_HOME=" + os::absolute(*home).value_or(*home).native());
  }
  if (assignments.empty()) return command;

  // env would take such a path for one more variable, and run the first argument instead.
  if (exe.contains('=')) command = joined({"sh", "-c", R"(exec "$0" "$@")"}, command);
  return joined(joined({"env"}, assignments), command);
}

Argv sudo_argv(const Argv& command) { return joined({"sudo"}, command); }

Argv pkexec_argv(const Argv& command) { return joined({"pkexec"}, command); }

Argv terminal_argv(std::string_view terminal, const Argv& command) {
  return joined({std::string(terminal), "-e"}, sudo_argv(command));
}

std::string print_hint_command(bool sudo, const Argv& command) {
  Argv quoted;
  for (const std::string& word : command) quoted.push_back(text::shell_quote(word));
  return (sudo ? "sudo " : "run as administrator:\n  ") + text::join(quoted, " ");
}

}  // namespace kiv::cli
