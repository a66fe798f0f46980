#include "core/home/shell_process.h"

#include <tuple>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/text/number.h"
#include "base/text/trim.h"

namespace kiv::home {
namespace {

Path launch_file(const Perch& shell) { return shell.dir() / "shell.launch.json"; }
Path pid_file(const Perch& shell) { return shell.dir() / "shell.pid"; }

Result<> write_launch(const Perch& shell, const ShellLaunch& launch) {
  return json::save_store({.path = launch_file(shell), .create_parents = false}, launch);
}

}  // namespace

const json::Shape<ShellLaunch>& shape_of(json::For<ShellLaunch>) {
  static const json::Shape<ShellLaunch> shape{
      json::optional("pid", &ShellLaunch::pid),
      json::optional("pid_started_at", &ShellLaunch::pid_started_at),
      json::required("launched_ms", &ShellLaunch::launched_ms),
  };
  return shape;
}

std::optional<ShellLaunch> read_shell_launch(const Perch& shell) {
  return json::load_if_readable<ShellLaunch>(launch_file(shell));
}

Result<> record_shell_launch(const Perch& shell, os::Pid pid, std::uint64_t launched_ms) {
  KIV_TRY(write_launch(shell, {pid, os::process_started_at(pid), launched_ms}));
  std::ignore = os::atomic_write(pid_file(shell), std::to_string(pid));
  return {};
}

Result<> clear_shell_pid(const Perch& shell) {
  const ShellLaunch last = read_shell_launch(shell).value_or(ShellLaunch{});
  KIV_TRY(write_launch(shell, {.pid = 0, .launched_ms = last.launched_ms}));
  KIV_TRY(os::remove_file_if_present(pid_file(shell)));
  return {};
}

std::optional<ShellProcess> read_shell_process(const Perch& shell) {
  // Writers change the launch record first, so read last it is never older than the pid file.
  const std::string pid_text = os::read_file(pid_file(shell)).value_or("");
  const ShellLaunch launch = read_shell_launch(shell).value_or(ShellLaunch{});
  if (launch.pid == os::Pid{0}) return ShellProcess{};
  if (launch.pid) return ShellProcess{*launch.pid, launch.pid_started_at};
  const auto pid = text::parse_unsigned<os::Pid>(text::trim(pid_text));
  if (!pid) return std::nullopt;
  return ShellProcess{*pid, launch.pid_started_at};
}

bool shell_pid_provably_dead(const Perch& shell) {
  const auto [pid, started_at] = read_shell_process(shell).value_or(ShellProcess{});
  return pid != 0 &&
         os::process_identity(pid).given_start(started_at) == os::ProcessIdentity::State::gone;
}

std::string effective_status(const Perch& shell, const ShellInfo& info) {
  const bool outlived = info.status == shell_online && shell_pid_provably_dead(shell);
  return outlived ? std::string(shell_offline) : info.status;
}

bool is_shell_online(const Perch& shell, const ShellInfo& info) {
  return effective_status(shell, info) == shell_online;
}

}  // namespace kiv::home
