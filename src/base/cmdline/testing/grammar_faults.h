// Finds the slips in a grammar that the compiler cannot.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline/command.h"

namespace kiv::cmdline {

// One line for each fault in the command or below it.
std::vector<std::string> grammar_faults(const Command& command);

}  // namespace kiv::cmdline
