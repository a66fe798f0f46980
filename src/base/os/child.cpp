/*
 * Holds a child by its pid and a pidfd. Waiting goes through the pidfd and leaves the ended child
 * unreaped, so it can be repeated. Reaping is left to let_go, which both the destructor and move
 * assignment run, and to adopt when it fails.
 */
#include "base/os/child.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <tuple>

#include "base/os/poll.h"
#include "base/os/thread.h"

namespace kiv::os {
namespace {

// Whether the process is reaped now. Always by its own pid: others' children are not ours to take.
bool reap(Pid pid, int flags) {
  // With WNOHANG waitpid returns 0 while the child still runs; its pid, or -1, means there is
  // nothing left to wait for.
  return retry_interrupted([&] { return ::waitpid(static_cast<pid_t>(pid), nullptr, flags); }) != 0;
}

Result<> unless_gone(Result<> signalled) {
  if (!signalled && signalled.error().os_code == ESRCH) return {};
  return signalled;
}

}  // namespace

std::string ExitStatus::text() const {
  if (!signal) return fmt::format("exit status: {}", code.value_or(0));
  const char* name = ::sigabbrev_np(*signal);
  if (name == nullptr) return fmt::format("signal: {}", *signal);
  return fmt::format("signal: {} (SIG{})", *signal, name);
}

Result<Child> Child::adopt(Pid pid) {
  auto pidfd = owned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) return Child(pid, *std::move(pidfd));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The kill comes first, so this blocking wait is soon over.
  reap(pid, 0);
  return fail(std::move(pidfd).error());
}

Child& Child::operator=(Child&& other) noexcept {
  // Must come before `pid_` and `pidfd_` are overwritten, or the old child would stay a zombie.
  let_go();
  in = std::move(other.in);
  out = std::move(other.out);
  err = std::move(other.err);
  pid_ = other.pid_;
  pidfd_ = std::move(other.pidfd_);
  return *this;
}

void Child::let_go() {
  // An empty `pidfd_` marks a moved-from Child, whose pid now belongs to another.
  if (!pidfd_ || reap(pid_, WNOHANG)) return;
  std::ignore = start_detached("reaper", [pid = pid_] { reap(pid, 0); });
}

Result<ExitStatus> Child::wait() const {
  siginfo_t ending{};
  KIV_TRY(checked(retry_interrupted(
      [&] { return ::waitid(P_PIDFD, pidfd_.get(), &ending, WEXITED | WNOWAIT); })));
  // `si_status` is the exit code after CLD_EXITED and otherwise the number of the signal that
  // ended the child.
  if (ending.si_code == CLD_EXITED) return ExitStatus{.code = ending.si_status};
  return ExitStatus{.signal = ending.si_status};
}

Result<std::optional<ExitStatus>> Child::wait_for(Deadline deadline) const {
  pollfd ended{.fd = pidfd_.get(), .events = POLLIN};
  if (!KIV_TRY(poll({&ended, 1}, deadline))) return std::nullopt;
  return std::optional(KIV_TRY(wait()));
}

Result<> Child::signal(int number) const {
  return unless_gone(checked(::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0)));
}

Result<> Child::signal_group(int number) const {
  // A negative pid addresses the whole group with that id.
  return unless_gone(checked(::kill(-static_cast<pid_t>(pid_), number)));
}

Result<> Child::kill_group() const {
  auto killed = signal_group(SIGKILL);
  std::ignore = signal(SIGKILL);
  return killed;
}

}  // namespace kiv::os
