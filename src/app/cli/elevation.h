// Running a command again with privileges. A command that changes the machine's trust begins:
//
//   if (!privilege::is_elevated()) {
//     const Elevated tried = try_auto_elevate(call);
//     if (tried.status) return *tried.status;
//     os::eprintln("{}", with_elevation_hint(call, "ELEVATION_REQUIRED: …", tried));
//     return 1;
//   }
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/cli/family.h"
#include "core/privilege/account.h"

namespace kiv::cli {

// What came of asking for privileges.
struct Elevated {
  // The run's exit status, or 0 for a window, whose outcome is not seen. None when nothing ran:
  // the process holds root already, no route works, or sudo would not run it for this account.
  std::optional<int> status;
  bool refused_by_sudo = false;
};

// Runs kiv with these arguments through sudo on a terminal, or on a desktop through pkexec or in a
// new terminal window. A process that gave root up after an elevated start may ask again, for a
// command that keeps root.
Elevated try_elevate_args(std::span<const std::string> args);

// The same for the line that is being run.
inline Elevated try_auto_elevate(const Invocation& call) { return try_elevate_args(call.words()); }

// The message, and under it the line that is being run as the operator should type it again:
// after sudo, or for an administrator to run where there is no sudo, or none that runs it.
std::string with_elevation_hint(const Invocation& call, std::string_view message,
                                const Elevated& tried = {});

// The path of this executable; "kiv", for PATH to find, when it is unknown or not UTF-8.
std::string current_exe_str();

}  // namespace kiv::cli
