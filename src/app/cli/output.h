// How commands speak: verdicts and guidance on standard error, data on standard output. A failed
// write ends the process, as with os::print.
#pragma once

#include <string_view>

namespace kiv::cli {

// A verdict such as "SENT:bob", in bright blue when FORCE_COLOR says so, or else on a terminal
// unless NO_COLOR is set. The line must hold no line feed.
void ok_line(std::string_view line);

// A message with the markup of help texts, and a line feed.
void guidance_line(std::string_view text);

}  // namespace kiv::cli
