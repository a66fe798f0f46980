// A process that this one started.
#pragma once

#include <optional>
#include <string>

#include "base/os/clock.h"
#include "base/os/fd.h"
#include "base/os/this_process.h"

namespace kiv::os {

// Exactly one of the two is there.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

// Only destruction reaps the process. Until then its pid and its group's id cannot pass to another
// process, so signalling is always safe, and any threads may wait and signal at once.
//
// Destruction neither kills nor waits: a child that still runs is reaped whenever it ends.
class Child {
 public:
  // Takes charge of an unreaped child. When that fails the child is killed.
  static Result<Child> adopt(Pid pid);

  Child(Child&&) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  ~Child() { let_go(); }

  Pid pid() const { return pid_; }
  // Readable once the process has ended.
  FdRef fd() const { return pidfd_; }

  Result<ExitStatus> wait() const;
  // None when it still runs at the deadline. With `0s` it only looks.
  Result<std::optional<ExitStatus>> wait_for(Deadline deadline) const;

  // Signalling a process or a group that has ended is no error.
  Result<> signal(int number) const;
  // For a child that was started as the leader of a group or a session.
  Result<> signal_group(int number) const;
  // SIGKILL to the group and then to the child, which may have left it. The error is the group's.
  Result<> kill_group() const;

  // Our ends of the streams that were started as Stdio::pipe.
  Fd in;
  Fd out;
  Fd err;

 private:
  Child(Pid pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  void let_go();

  Pid pid_;
  Fd pidfd_;
};

}  // namespace kiv::os
