// The grammar of `kiv`: the root command over the families of families.def.
#pragma once

#include <span>
#include <string>

#include "base/cmdline/command.h"

namespace kiv::cli {

// The arguments after the program's name.
using Words = std::span<const std::string>;

cmdline::Command root_command();

// Parses these words as root_command() would, but holds only the family that they name, if they
// name one: a hook's call does not pay for building the others.
cmdline::Command root_command_for(Words words);

}  // namespace kiv::cli
