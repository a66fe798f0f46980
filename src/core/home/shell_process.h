// The process of a shell instance, and what it says of the instance's recorded status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/fwd.h"
#include "base/os/this_process.h"
#include "core/home/shell_records.h"

namespace kiv::home {

// The current or the last launch.
struct ShellLaunch {
  std::optional<os::Pid> pid;  // 0 once cleared. Older versions kept it only in shell.pid.
  std::optional<std::uint64_t> pid_started_at;
  std::uint64_t launched_ms = 0;

  bool operator==(const ShellLaunch&) const = default;
};
const json::Shape<ShellLaunch>& shape_of(json::For<ShellLaunch>);

std::optional<ShellLaunch> read_shell_launch(const Perch& shell);

// Neither creates the directory: an instance that was torn down stays gone.
Result<> record_shell_launch(const Perch& shell, os::Pid pid, std::uint64_t launched_ms);
// Forgets the process, but not when it was launched.
Result<> clear_shell_pid(const Perch& shell);

struct ShellProcess {
  os::Pid pid = 0;  // 0 names none.
  std::optional<std::uint64_t> started_at;

  bool operator==(const ShellProcess&) const = default;
};

std::optional<ShellProcess> read_shell_process(const Perch& shell);

// False also when no process is recorded, or it cannot be examined.
bool shell_pid_provably_dead(const Perch& shell);

// The recorded status, except that "online" is "offline" once the process is provably dead.
std::string effective_status(const Perch& shell, const ShellInfo& info);
bool is_shell_online(const Perch& shell, const ShellInfo& info);

}  // namespace kiv::home
