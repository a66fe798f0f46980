// The command lines that run kiv again with privileges, and how to show them to the operator.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// A program and its arguments.
using Argv = std::vector<std::string>;

// `exe args…`, behind `env KIV_HOME=…` when that is set: sudo and pkexec clear the environment, and
// the re-run would change another state home. `variables` ("NAME=value") go before KIV_HOME.
Argv rerun_argv(const std::string& exe, std::span<const std::string> args,
                const Argv& variables = {});

Argv sudo_argv(const Argv& command);
Argv pkexec_argv(const Argv& command);
Argv terminal_argv(std::string_view terminal, const Argv& command);

// What the operator is to type: the quoted command, after "sudo" or under "run as administrator:".
std::string print_hint_command(bool sudo, const Argv& command);

}  // namespace kiv::cli
