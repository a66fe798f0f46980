// How commands speak: verdicts and guidance on standard error, data on standard output. A failed
// write ends the process, as with os::print.
#pragma once

#include <string_view>

#include "base/json/json.h"
#include "base/os/output.h"

namespace kiv::cli {

// A verdict such as "SENT:bob", in bright blue when FORCE_COLOR says so, or else on a terminal
// unless NO_COLOR is set. The line must hold no line feed.
void ok_line(std::string_view line);

// A message with the markup of help texts, and a line feed.
void guidance_line(std::string_view text);

// The document that --json asks for. Gives the exit status, so that a handler can return it.
template <class Record>
int print_json(const Record& record) {
  os::println("{}", json::write_pretty(record));
  return 0;
}

}  // namespace kiv::cli
