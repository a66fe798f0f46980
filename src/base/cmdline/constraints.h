// What the grammar asks of values and of combinations of arguments. Errors are worded for the user.
#pragma once

#include <span>
#include <string_view>

#include "base/cmdline/argument.h"
#include "base/cmdline/matches.h"
#include "base/text/result.h"

namespace kiv::cmdline {

// Checks a word against the argument's type and adds its values to the entry.
Result<> add_value(const Argument& argument, std::string_view word, Matches::Entry& entry);

// Checks one command's conflicts and requirements. `entries` runs parallel to `arguments`.
Result<> check_combination(std::span<const Argument> arguments,
                           std::span<const Matches::Entry> entries);

}  // namespace kiv::cmdline
