/*
 * Keeps the lock files and the stop marker through which processes agree on who may start the
 * daemon. The locks are held through the returned FileLock, while the marker is a plain file that
 * outlasts the process that wrote it.
 */
#include "core/home/daemon_start.h"

#include "base/os/atomic_write.h"
#include "base/os/file.h"

namespace kiv::home {
namespace {

Path stop_inhibit_file(const Home& home) { return home / "daemon-stop.inhibit"; }

}  // namespace

Result<os::FileLock> spawn_lock(const Home& home, os::Deadline deadline) {
  // The lock file lies inside the home, so the home must exist first; daemon_lock leaves that to
  // its caller.
  KIV_TRY(home.create());
  return os::FileLock::acquire(home / "daemon-spawn.lock", {.deadline = deadline});
}

Result<os::FileLock> daemon_lock(const Home& home, os::Deadline deadline) {
  return os::FileLock::acquire(daemon_lock_path(home), {.deadline = deadline});
}

Path daemon_lock_path(const Home& home) { return home / "daemon.lock"; }

bool stop_inhibited(const Home& home) { return os::exists(stop_inhibit_file(home)); }

Result<> set_stop_inhibit(const Home& home, const os::Clock& clock) {
  KIV_TRY(home.create());
  // Only the file's presence counts for stop_inhibited; the time inside is never read back here.
  return os::atomic_write(stop_inhibit_file(home),
                          fmt::format("stopped_by_operator_at_epoch_secs={}\n", clock.now_secs()),
                          {.durable = true});
}

Result<> clear_stop_inhibit(const Home& home) {
  KIV_TRY(os::remove_file_if_present(stop_inhibit_file(home)));
  return {};
}

}  // namespace kiv::home
