/*
 * Finds firewall tools and runs them under a deadline and an output limit, giving back their
 * output only when the run succeeds. command looks a tool up with executable and passes it to run,
 * which times the attempt made by run_bounded and reports one line for success and failure alike.
 * mutation_permitted runs nothing; it reads from the environment whether the host's firewall may
 * be changed.
 */
#include "service/firewall/tool_run.h"

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/run.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::firewall {
namespace {

enum class Outcome { completed, failed, killed };

std::string_view word_for(Outcome outcome) {
  switch (outcome) {
    case Outcome::completed: return "completed";
    case Outcome::killed: return "killed";
    case Outcome::failed: break;
  }
  return "failed";
}

Result<std::string> run_bounded(const Path& program, const Args& args, os::Duration timeout,
                                Outcome& outcome) {
  const std::string shown = text::utf8_lossy(program.native());
  // Set first, so that a return below counts as failed unless it sets another outcome: killed on a
  // timeout, completed at the very end.
  outcome = Outcome::failed;
  auto ran = os::run({.name = program.native(), .args = args},
                     {.deadline = timeout, .output_limit = output_cap});
  if (!ran) {
    switch (ran.error().kind) {
      case ErrorKind::timed_out:
        outcome = Outcome::killed;
        return fail("{}: firewall command timed out", shown);
      case ErrorKind::invalid_data:
        return fail("{}: firewall output exceeded {} bytes", shown, output_cap);
      default: return fail("{}: {}", shown, ran.error());
    }
  }
  if (!ran->complete) return fail("{}: firewall output did not complete", shown);
  if (!text::is_valid_utf8(ran->out) || !text::is_valid_utf8(ran->err)) {
    return fail("{}: non-UTF-8 output", shown);
  }
  if (!ran->status.success()) {
    // Only the error output goes into the message; what the tool printed on standard output is
    // dropped.
    return fail("{}: exit {}: {}", shown, ran->status.text(), text::trim(ran->err));
  }
  outcome = Outcome::completed;
  return std::move(ran->out);
}

}  // namespace

std::optional<Path> executable(const HostPaths& host, std::string_view name) {
  if (const auto path = os::env("PATH")) {
    for (const std::string_view entry : text::split(*path, ":")) {
      const Path candidate = Path(entry) / name;
      // An empty or relative PATH entry gives a candidate that is not absolute and is passed over,
      // so the lookup does not depend on the current directory.
      if (candidate.is_absolute() && os::is_file(candidate)) return candidate;
    }
  }
  for (const Path& directory : host.tool_dirs) {
    const Path candidate = directory / name;
    if (os::is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::string> command(const HostPaths& host, std::string_view name, const Args& args) {
  const std::optional<Path> found = executable(host, name);
  if (!found) return fail("{} is unavailable", name);
  if (!text::is_valid_utf8(found->native())) return fail("{} executable path is not UTF-8", name);
  return run(name, *found, args, tool_deadline);
}

Result<std::string> run(std::string_view leg, const Path& program, const Args& args,
                        os::Duration timeout) {
  const os::Instant start = os::now();
  Outcome outcome = Outcome::failed;
  auto result = run_bounded(program, args, timeout, outcome);
  os::report("bootstrap-firewall leg={} program={} wall_ms={} outcome={}", leg,
             text::utf8_lossy(program.native()), os::to_ms(os::now() - start), word_for(outcome));
  return result;
}

Result<> mutation_permitted() {
  // Being set is enough: the value is not read, so "0" forbids changes too.
  if (os::env("KIV_INSTALL_NO_FIREWALL")) {
    return fail("KIV_INSTALL_NO_FIREWALL disables host firewall mutation");
  }
  return {};
}

}  // namespace kiv::firewall
