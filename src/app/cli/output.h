// How commands speak: verdicts and guidance on standard error, data on standard output. A failed
// write ends the process, as with os::print.
#pragma once

#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "base/os/output.h"

namespace kiv::cli {

// A verdict such as "SENT:bob", in bright blue when FORCE_COLOR says so, or else on a terminal
// unless NO_COLOR is set. The line must hold no line feed.
void ok_line(std::string_view line);

// A message with the markup of help texts, and a line feed.
void guidance_line(std::string_view text);

// A handler's last word: a plain line on standard error, and the exit status that goes with it.
//
//   if (!removed) return failed("NOTIF_DISMISS_FAIL:{}: {}", id, removed.error());

template <class... Args>
[[nodiscard]] int succeeded(fmt::format_string<Args...> line, Args&&... args) {
  os::eprintln(line, std::forward<Args>(args)...);
  return 0;
}

template <class... Args>
[[nodiscard]] int failed(fmt::format_string<Args...> line, Args&&... args) {
  os::eprintln(line, std::forward<Args>(args)...);
  return 1;
}

// A step of a handler that can end the command: one that fails has said why, and gives the status
// to exit with.
//
//   if (!id) return fail(misused("bad id: {}", text));

template <class T = void>
using Step = Result<T, int>;

// The exit status of a handler made of such steps.
inline int status_of(const Step<int>& outcome) { return outcome ? *outcome : outcome.error(); }

// For a command line that parses and still makes no sense.
template <class... Args>
[[nodiscard]] int misused(fmt::format_string<Args...> line, Args&&... args) {
  os::eprintln(line, std::forward<Args>(args)...);
  return 2;
}

// The document that --json asks for. Gives the exit status, so that a handler can return it.
template <class Record>
int print_json(const Record& record) {
  os::println("{}", json::write_pretty(record));
  return 0;
}

}  // namespace kiv::cli
