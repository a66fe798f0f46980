#include "app/cli/elevation.h"

#include <unistd.h>

#include <algorithm>

#include "app/cli/elevation_argv.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/spawn.h"
#include "base/os/this_process.h"
#include "base/text/split.h"
#include "base/text/utf8.h"
#include "core/home/home.h"

namespace kiv::cli {
namespace {

bool program_on_path(std::string_view name) {
  const auto path = os::env("PATH");
  return path && std::ranges::any_of(text::split(*path, ":"), [&](std::string_view directory) {
           return os::is_file(Path(directory) / name);
         });
}

Result<os::Child> spawn_on_our_streams(const Argv& argv) {
  using enum os::Stdio;
  return os::spawn({argv.front(), {argv.begin() + 1, argv.end()}},
                   {.in = inherit, .out = inherit, .err = inherit});
}

std::optional<int> spawn_status(const Argv& argv) {
  const auto child = spawn_on_our_streams(argv);
  if (!child) return std::nullopt;
  const auto status = child->wait();
  return status ? status->code.value_or(1) : 1;
}

// Whether sudo runs commands for this account now, without asking anything. After a run through
// sudo that failed, it tells whether sudo ran it: a password typed for that run holds for a while,
// and an account that sudo refuses is refused again.
bool sudo_admits() {
  const auto child = os::spawn({"sudo", {"-n", "-v"}}, {});
  if (!child) return false;
  const auto status = child->wait();
  return status && status->code == 0;
}

// The window runs sudo, and is no elevated run without it.
std::optional<int> run_in_new_window(const Argv& command) {
  if (!program_on_path("sudo")) return std::nullopt;
  for (const char* terminal : {"x-terminal-emulator", "gnome-terminal", "konsole", "xterm"}) {
    if (!program_on_path(terminal)) continue;
    if (!spawn_on_our_streams(terminal_argv(terminal, command))) break;
    os::eprintln("Elevated terminal launched — complete the prompt in the new window.");
    return 0;
  }
  return std::nullopt;
}

// An administrator's root run acts for the account that these name, as one through sudo does.
// Without SUDO_GID it would act for nobody.
Argv naming_this_account() {
  Argv names = {fmt::format("SUDO_UID={}", ::getuid()), fmt::format("SUDO_GID={}", ::getgid())};
  const auto account = privilege::user_by_id(::getuid());
  if (account && account->user && !account->user->empty() && text::is_valid_utf8(*account->user)) {
    names.push_back("SUDO_USER=" + *account->user);
  }
  return names;
}

// The elevated run gives root up for this account, and takes its HOME from the password file: a
// state home that this run's HOME chose goes along where the two differ. One that KIV_HOME chose
// goes with the run's settings.
std::optional<Path> state_home_elsewhere() {
  if (os::env_text("KIV_HOME")) return std::nullopt;
  const auto home = Home::from_environment();
  if (!home) return std::nullopt;
  const auto account = privilege::user_by_id(::getuid());
  if (account && account->home && Path(*account->home) / ".kiv-core" == home->root()) {
    return std::nullopt;
  }
  return home->root();
}

}  // namespace

Elevated try_elevate_args(std::span<const std::string> args) {
  if (os::is_root()) return {};
  const Argv command = rerun_argv(current_exe_str(), args, {}, state_home_elsewhere());

  if (os::is_terminal(STDIN_FILENO) && os::is_terminal(STDERR_FILENO)) {
    if (!program_on_path("sudo")) return {};
    os::eprintln("ELEVATING: re-running under sudo — you may be prompted for your password.");
    const auto status = spawn_status(sudo_argv(command));
    // One that sudo refused, as an account not in its list, is sent to the administrator.
    if (status && *status != 0 && !sudo_admits()) return {.refused_by_sudo = true};
    return {status};
  }
  if (!os::env("DISPLAY") && !os::env("WAYLAND_DISPLAY")) return {};
  if (program_on_path("pkexec")) {
    os::eprintln("ELEVATING: requesting privilege via pkexec (a polkit prompt will appear).");
    return {spawn_status(pkexec_argv(command))};
  }
  return {run_in_new_window(command)};
}

std::string with_elevation_hint(const Invocation& call, std::string_view message,
                                const Elevated& tried) {
  const bool has_sudo = program_on_path("sudo");
  if (!has_sudo || tried.refused_by_sudo) {
    const auto home = Home::from_environment();
    const Argv command = rerun_argv(current_exe_str(), call.words(), naming_this_account(),
                                    home ? std::optional(home->root()) : std::nullopt);
    return fmt::format("{}\n{}; {}", message,
                       has_sudo ? "sudo would not run it" : "there is no sudo here",
                       print_hint_command(/*sudo=*/false, command));
  }
  const Argv command = rerun_argv(current_exe_str(), call.words(), {}, state_home_elsewhere());
  return fmt::format("{}\nre-run elevated:\n  {}", message,
                     print_hint_command(/*sudo=*/true, command));
}

std::string current_exe_str() {
  const Result<Path>& path = os::executable_path();
  return path && text::is_valid_utf8(path->native()) ? path->native() : "kiv";
}

}  // namespace kiv::cli
