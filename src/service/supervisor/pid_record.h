// The record by which a service is known again after its daemon has died. It has four lines: the
// pid, the process's image, the id of the machine's boot, and the process's start time.
#pragma once

#include <string_view>

#include "base/os/clock.h"
#include "base/os/this_process.h"
#include "service/supervisor/service_dir.h"

namespace kiv::supervisor {

// A failure of either is passed over.
void record_pid(const ServiceDir& dir, os::Pid pid);
void forget_pid(const ServiceDir& dir);

// False when a recorded process is still there at the deadline.
bool wait_for_recorded_exit(const ServiceDir& dir, os::Deadline deadline);

// Kills the copy of the service that an earlier daemon left running, with its process group, and
// no process that is not provably that copy. Fails when a new one might run beside it.
Result<> sweep_orphan(const ServiceDir& dir, std::string_view option, os::Duration kill_wait);

}  // namespace kiv::supervisor
