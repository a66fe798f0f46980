// What to run: a program with its arguments, directory and environment. No shell is involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/path.h"

namespace kiv::os {

struct EnvEdit {
  std::string name;
  std::optional<std::string> value;  // None removes the variable.
};

struct Program {
  // A name without a slash is looked up along the PATH that the program itself will see.
  std::string name;
  std::vector<std::string> args;
  // Otherwise ours.
  std::optional<Path> cwd;
  // Applied in order over our environment, or with `clear_env` over an empty one.
  std::vector<EnvEdit> env;
  bool clear_env = false;
};

// The program's whole environment, as "NAME=value".
std::vector<std::string> environment_of(const Program& program);

// The files that the program's name may stand for, in the order in which they are tried.
std::vector<Path> candidates_for(const Program& program);

}  // namespace kiv::os
