/*
 * Starts helpers as leaders of their own sessions and kills them by process group. The two go
 * together: a new session's leader also leads a new group, which its children join unless they
 * move away.
 */
#include "link/ipc/detached_child.h"

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/spawn.h"

namespace kiv::ipc {

Result<os::Child> spawn_detached_child(const os::Program& program, const std::optional<Path>& log) {
  if (!log) return os::spawn(program, {.leads = os::Leads::session});
  // O_APPEND keeps earlier output and stops the two streams, which share this descriptor, from
  // overwriting each other.
  const os::Fd file = KIV_TRY(os::open_file(*log, O_WRONLY | O_APPEND | O_CREAT));
  const os::FdRef output = file;
  return os::spawn(program, {.out = output, .err = output, .leads = os::Leads::session});
}

void kill_tree(const os::Child& child) {
  const auto killed = child.kill_group();
  if (killed) return;
  os::report(
      "SERVICE_TREE_KILL_INCOMPLETE: the TREE claim was NOT honored for pid {} — its descendants "
      "may still be RUNNING and nothing holds a handle to them, so no later sweep can reach them. "
      "Tearing down through its process group failed ({}); the process itself was still killed. "
      "Kill-time twin of SERVICE_JOB_UNAVAILABLE, which announces this same loss at spawn time.",
      child.pid(), killed.error());
}

}  // namespace kiv::ipc
