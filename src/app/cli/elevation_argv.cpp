#include "app/cli/elevation_argv.h"

#include <algorithm>
#include <array>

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

constexpr std::array<std::string_view, 2> secrets = {"KIV_API_TOKEN", "KIV_LINK_TOKEN"};

// By name, so that the line reads the same each time. One that is not text is left out: the
// line is printed.
Argv settings_of_this_run(const std::optional<Path>& state_home) {
  auto variables = os::env_starting_with("KIV_");
  if (state_home) {
    std::erase_if(variables, [](const auto& variable) { return variable.first == "KIV_HOME"; });
    variables.emplace_back("KIV_HOME", state_home->native());
  }
  std::ranges::sort(variables);
  Argv assignments;
  for (auto& [name, value] : variables) {
    if (std::ranges::find(secrets, name) != secrets.end()) continue;
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) continue;
    if (name == "KIV_HOME") {
      if (value.empty()) continue;  // As good as unset.
      // Absolute, because pkexec changes the working directory.
      value = os::absolute(value).value_or(value).native();
    }
    assignments.push_back(name + "=" + value);
  }
  return assignments;
}

}  // namespace

Argv rerun_argv(const std::string& exe, std::span<const std::string> args, const Argv& variables,
                const std::optional<Path>& state_home) {
  Argv command = joined({exe}, args);
  const Argv assignments = joined(variables, settings_of_this_run(state_home));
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
