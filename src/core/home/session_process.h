// The record, in a perch, of the session that a daemon hosts for the endpoint: written as the
// session starts and removed as it ends, so that what a daemon which is gone left behind can be
// known again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/os/path.h"
#include "base/os/this_process.h"
#include "core/home/info.h"
#include "core/home/perch.h"

namespace kiv::home {

// A process as it was when recorded: with the boot and its start time, it names one for good.
struct KnownProcess {
  os::Pid pid = 0;
  std::uint64_t started_at = 0;

  // None when its start cannot be read.
  static std::optional<KnownProcess> of(os::Pid pid);
  bool is_present() const;
};

struct SessionProcess {
  std::string boot;
  KnownProcess session;  // The session's first process.
  KnownProcess daemon;
  std::string mark;  // Which its processes inherit. Records of earlier releases lack it.
};

Path session_process_file(const Perch& perch);

// None also for a record that does not read as one.
std::optional<SessionProcess> read_session_process(const Perch& perch);
Result<> write_session_process(const Perch& perch, const SessionProcess& record);

// The first process of the session that the record names, where it may still run: none when there
// is no record, when it is of another boot, and when that process is provably gone.
std::optional<KnownProcess> recorded_session_running(const Perch& perch);
bool recorded_session_may_run(const Perch& perch);

// Whether the record's session is an earlier one than the session that the daemon hosts for the
// endpoint now: the process that bound it began before the new session's first process did, and
// the new session's program has not bound yet. What the record's session says is then not said
// by a session that runs, and the idle marker that it makes is not the new session's.
bool bound_before_running_session(const Perch& perch, const InfoJson& info);

}  // namespace kiv::home
