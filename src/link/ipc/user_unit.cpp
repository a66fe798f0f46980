/*
 * Looks for the unit's file in the user's configuration directory to tell whether the unit is
 * installed, and leaves the rest to a systemctl child process whose exit status is the answer.
 */
#include "link/ipc/user_unit.h"

#include <string>
#include <vector>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/spawn.h"
#include "base/text/split.h"
#include "base/text/utf8.h"

namespace kiv::ipc {
namespace {

constexpr std::string_view unit_name = "kiv-daemon.service";

// An unset, empty or non-UTF-8 variable counts as no directory.
std::optional<Path> directory_in(std::string_view variable) {
  const auto value = os::env_nonempty(variable);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return *value;
}

bool unit_file_exists() {
  auto config = directory_in("XDG_CONFIG_HOME");
  // $HOME is the fallback: with HOME=/home/a and no usable XDG_CONFIG_HOME, the file looked for is
  // /home/a/.config/systemd/user/kiv-daemon.service.
  if (const auto home = directory_in("HOME"); home && !config) config = *home / ".config";
  return config && os::exists(*config / "systemd/user" / unit_name);
}

// systemd bounds the wait: a job has its own time-out.
Result<> run_systemctl(std::vector<std::string> args) {
  // {"is-active", "--quiet"} becomes "systemctl --user is-active --quiet kiv-daemon.service".
  args.insert(args.begin(), "--user");
  args.emplace_back(unit_name);
  const os::Child child = KIV_TRY(
      os::spawn({"systemctl", args},
                {.in = os::Stdio::inherit, .out = os::Stdio::inherit, .err = os::Stdio::inherit}));
  const os::ExitStatus status = KIV_TRY(child.wait());
  if (status.success()) return {};
  return fail("systemctl {} failed ({})", text::join(args, " "), status.text());
}

}  // namespace

bool SystemdUserService::detected() { return !os::env("KIV_HOME") && unit_file_exists(); }

// A systemctl that cannot be started reads as "not active", just like a non-zero exit.
bool SystemdUserService::is_active() { return run_systemctl({"is-active", "--quiet"}).has_value(); }

Result<> SystemdUserService::start() { return run_systemctl({"start"}); }

Result<> SystemdUserService::stop() { return run_systemctl({"stop"}); }

std::optional<std::string_view> SystemdUserService::boot_hint() {
  if (!unit_file_exists()) return std::nullopt;
  if (run_systemctl({"is-enabled", "--quiet"})) {
    return "systemd --user unit enabled (starts at boot)";
  }
  return "systemd --user unit registered (not enabled for boot)";
}

}  // namespace kiv::ipc
