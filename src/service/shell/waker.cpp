#include "service/shell/waker.h"

#include <signal.h>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/home/liveness.h"

namespace kiv::shell {
namespace {

Path waker_file(const home::Perch& shell) { return shell.dir() / "waker.pid"; }
Path gave_up_file(const home::Perch& shell) { return shell.dir() / "waker.gaveup"; }

template <class T>
std::optional<T> parse_field(std::string_view line) {
  std::string_view digits = text::trim(line);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto number = text::parse_unsigned<T>(digits);
  return number ? std::optional<T>(*number) : std::nullopt;
}

std::string_view line_of(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

Result<> kill_shell_pid(os::Pid pid) {
  if (pid == 0) return {};
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fail(os_error());
  return {};
}

std::optional<WakerLaunch> read_waker_launch(const home::Perch& shell) {
  const auto text = os::read_file_if_present(waker_file(shell));
  if (!text || !*text || !text::is_valid_utf8(**text)) return std::nullopt;
  const auto halves = text::split_once(**text, "\n");
  const std::string_view first = halves ? halves->before : std::string_view(**text);
  const auto pid = parse_field<std::uint32_t>(line_of(first));
  if (!pid) return std::nullopt;
  WakerLaunch launch{static_cast<os::Pid>(*pid), std::nullopt};
  if (halves)
    launch.started_at = parse_field<std::uint64_t>(line_of(text::first_line(halves->after)));
  return launch;
}

void record_waker_launch(const home::Perch& shell, os::Pid pid) {
  std::string text = std::to_string(pid);
  if (const auto started = os::process_started_at(pid)) text += fmt::format("\n{}", *started);
  std::ignore = os::write_file(waker_file(shell), text);
}

void forget_waker(const home::Perch& shell) {
  std::ignore = os::remove_file_if_present(waker_file(shell));
}

void kill_waker_at(const home::Perch& shell) {
  const auto launch = read_waker_launch(shell);
  if (!launch) {
    if (os::exists(waker_file(shell))) {
      os::report(
          "WAKER_KILL_REFUSED_UNREADABLE:{}: a waker record exists but no pid could be parsed "
          "from it — refusing the kill and keeping the record",
          shell.dir());
    }
    return;
  }
  if (launch->pid == 0) return forget_waker(shell);
  switch (home::relay_liveness(launch->pid, launch->started_at)) {
    case home::RelayLiveness::alive:
      if (const auto killed = kill_shell_pid(launch->pid); !killed) {
        os::report("WAKER_KILL_FAIL:{}: recorded waker pid={}: {} — keeping the record",
                   shell.dir(), launch->pid, killed.error());
        return;
      }
      return forget_waker(shell);
    case home::RelayLiveness::dead:
      os::report(
          "WAKER_KILL_REFUSED_GONE:{}: recorded waker pid={} is not the process we spawned "
          "(absent, or the pid was recycled) — retiring the record and killing nothing",
          shell.dir(), launch->pid);
      return forget_waker(shell);
    case home::RelayLiveness::unknown:
      os::report(
          "WAKER_KILL_REFUSED_UNPROVEN:{}: recorded waker pid={} could not be identified — "
          "refusing the kill and keeping the record; the waker may still be running",
          shell.dir(), launch->pid);
      return;
  }
}

void mark_gave_up(const home::Perch& shell) {
  std::ignore = os::write_file(gave_up_file(shell), "");
}

void clear_gave_up(const home::Perch& shell) {
  std::ignore = os::remove_file_if_present(gave_up_file(shell));
}

bool gave_up(const home::Perch& shell) { return os::exists(gave_up_file(shell)); }

}  // namespace kiv::shell
