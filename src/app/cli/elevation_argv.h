// The command lines that run kiv again with privileges, and how to show them to the operator.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/path.h"

namespace kiv::cli {

// A program and its arguments.
using Argv = std::vector<std::string>;

// `exe args…`, behind `env` with every KIV_ variable of this run (`KIV_HOME` made absolute): sudo
// and pkexec clear the environment, and the re-run would change another state home, or ask a time
// server that this run has turned off. The api and link tokens stay behind, since a command line
// shows them to every account; no elevated command reads them. `variables` ("NAME=value") go
// first. A `state_home` is carried as `KIV_HOME` in place of the variable, whether or not it is
// set: a root run finds the account's home in the password file, which need not be the HOME that
// this run had.
Argv rerun_argv(const std::string& exe, std::span<const std::string> args,
                const Argv& variables = {}, const std::optional<Path>& state_home = std::nullopt);

Argv sudo_argv(const Argv& command);
Argv pkexec_argv(const Argv& command);
Argv terminal_argv(std::string_view terminal, const Argv& command);

// What the operator is to type: the quoted command, after "sudo" or under "run as administrator:".
std::string print_hint_command(bool sudo, const Argv& command);

}  // namespace kiv::cli
