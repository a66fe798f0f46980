// A session's process, known again by its record (home/session_process.h) after its daemon has
// died, so that the next daemon never runs a second copy of the session beside it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/os/path.h"
#include "base/os/this_process.h"
#include "core/home/perch.h"

namespace kiv::broker {

class Broker;

// The value of `adapter::session_mark_variable` for a new session, which its processes inherit. It
// is recorded with the session, and proves them its own once its first process has ended.
std::string mint_session_mark();

// In the perch while the session runs. A failure of either is reported and passed over.
void record_session_process(const home::Perch& perch, os::Pid pid, std::string_view mark);
void forget_session_process(const home::Perch& perch, os::Pid pid);

// Once the session is recorded: a report that the endpoint is idle, made by an earlier session's
// program as this one began, may have left the marker that was taken away for it. Reports are
// checked against the record under the perch's lock, which this takes, so none of them is taken
// after it; and until this session's program has bound, the marker is not this session's.
void forget_earlier_idle_report(const home::Perch& perch);

// Before a session of the endpoint starts: ends the process groups of a session that a daemon that
// is gone left running, and no process that is not provably that session's: its first process, or
// one of the session that carries its mark. Passes over a record of this daemon's own.
void end_orphaned_session(const home::Perch& perch, std::string_view endpoint);

// Kills every process in the sessions that these lead, group by group, for a shell puts each of
// its jobs in a group of its own. True once none is left; it gives up after some seconds.
bool end_sessions(std::span<const os::Pid> leaders);

// For the daemon's end, once its sessions take no more input: ends every process of each session
// that it hosts, which would otherwise outlive it.
void end_hosted_sessions(Broker& broker);

}  // namespace kiv::broker
