// The command-line front end of one run of kiv.
#pragma once

#include "app/cli/root.h"

namespace kiv::cli {

// Parses the words, runs the command's handler and gives the exit status.
int run(Words words);

// Whether the words are a whole command that must run as root, not as the user behind sudo.
bool keeps_root(Words words);

}  // namespace kiv::cli
