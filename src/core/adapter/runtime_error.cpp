/*
 * Builds the failures of an adapter's command, each pairing a kind that callers can test with a
 * text fit to show.
 */
#include "core/adapter/runtime_error.h"

#include "base/text/timefmt.h"

namespace kiv::adapter {

// The outer braces of the format are doubled to print as braces, so the key `secs` appears as
// {secs}.
std::unexpected<RuntimeError> missing_key(std::string_view key, std::string_view command) {
  return fail(RuntimeErrorKind::missing_key, "no value for substitution key {{{}}} in command: {}",
              key, command);
}

std::unexpected<RuntimeError> empty_command() {
  return fail(RuntimeErrorKind::empty_command, "command template produced an empty command");
}

std::unexpected<RuntimeError> missing_role(std::string_view role) {
  return fail(RuntimeErrorKind::missing_role, "manifest declares no [session.{}] role", role);
}

// A program that was not found gets its own kind, so that callers can tell it from one that exists
// but could not be started, such as a file without execute permission. The text has the same form
// for both.
std::unexpected<RuntimeError> spawn_failed(const Error& cause) {
  const RuntimeErrorKind kind = cause.kind == ErrorKind::not_found
                                    ? RuntimeErrorKind::program_missing
                                    : RuntimeErrorKind::spawn_failed;
  return fail(kind, "failed to spawn session: {}", cause);
}

// `label` is the command as it was run. A budget of 50 milliseconds reads "timed out after 50ms
// (killed)".
std::unexpected<RuntimeError> timed_out(std::string_view label, std::chrono::nanoseconds budget) {
  return fail(RuntimeErrorKind::timed_out, "bounded invocation timed out after {} (killed): {}",
              text::format_duration(budget), label);
}

}  // namespace kiv::adapter
