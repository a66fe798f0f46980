// Asking the user a question that one line answers.
#pragma once

#include <string>
#include <string_view>

namespace kiv::os {

// Writes the question to standard error and gives the next line of standard input, trimmed: empty
// at the end of input or on an error. What follows the line is left for the next reader.
std::string ask(std::string_view question);

// The same for a "[y/N]" question: true for "y", "Y", "yes" and "YES" alone.
bool confirm(std::string_view question);

}  // namespace kiv::os
