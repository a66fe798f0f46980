// The record by which a session's process is known again after its daemon has died, so that the
// next daemon never runs a second copy of the session beside it.
#pragma once

#include <string_view>

#include "base/os/path.h"
#include "base/os/this_process.h"

namespace kiv::broker {

// In the perch while the session runs. A failure of either is reported and passed over.
void record_session_process(const Path& perch, os::Pid pid);
void forget_session_process(const Path& perch, os::Pid pid);

// Before a session of the endpoint starts: ends the process group of a session that a daemon that
// is gone left running, and no process that is not provably that session's. Passes over a record
// of this daemon's own.
void end_orphaned_session(const Path& perch, std::string_view endpoint);

}  // namespace kiv::broker
