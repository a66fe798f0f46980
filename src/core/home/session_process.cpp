/*
 * Stores which session a daemon hosts as six lines of text, and judges from them whether that
 * session may still run. recorded_session_running reads the record back and checks its boot and
 * its process; the two functions after it build on that answer. Doubt counts as running there.
 */
#include "core/home/session_process.h"

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::home {

std::optional<KnownProcess> KnownProcess::of(os::Pid pid) {
  const auto started_at = os::process_started_at(pid);
  if (!started_at) return std::nullopt;
  return KnownProcess{pid, *started_at};
}

// Stricter than recorded_session_running: a process that cannot be examined is not present here,
// but may still run there.
bool KnownProcess::is_present() const {
  return os::process_identity(pid).given_start(started_at) == os::ProcessIdentity::State::present;
}

Path session_process_file(const Perch& perch) { return perch.dir() / "session.process"; }

// Lines: the boot, the session's pid and start time, the daemon's pid and start time, and the
// session's mark.
std::optional<SessionProcess> read_session_process(const Perch& perch) {
  const auto content = os::read_file(session_process_file(perch));
  if (!content) return std::nullopt;
  text::Pieces lines = text::lines(*content);
  // Pads a short record with empty lines, so that each index below exists and a missing mark reads
  // as empty. Lines past the sixth are dropped.
  lines.resize(6);
  const auto number = [&](std::size_t index) {
    return text::parse_unsigned<std::uint64_t>(text::trim(lines[index]));
  };
  const auto session_pid = number(1), session_start = number(2);
  const auto daemon_pid = number(3), daemon_start = number(4);
  // One bad number voids the whole record, so no caller sees a pid without its start time.
  if (!session_pid || !session_start || !daemon_pid || !daemon_start) return std::nullopt;
  return SessionProcess{std::string(text::trim(lines[0])),
                        {static_cast<os::Pid>(*session_pid), *session_start},
                        {static_cast<os::Pid>(*daemon_pid), *daemon_start},
                        std::string(text::trim(lines[5]))};
}

Result<> write_session_process(const Perch& perch, const SessionProcess& record) {
  return os::atomic_write(session_process_file(perch),
                          fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n", record.boot, record.session.pid,
                                      record.session.started_at, record.daemon.pid,
                                      record.daemon.started_at, record.mark));
}

std::optional<KnownProcess> recorded_session_running(const Perch& perch) {
  const auto record = read_session_process(perch);
  // Pids and start times mean something only within one boot. After a restart an unrelated process
  // could match both.
  if (!record || record->boot != os::boot_id()) return std::nullopt;
  const auto state =
      os::process_identity(record->session.pid).given_start(record->session.started_at);
  // Only proof that the process is gone ends the session; an unknown state still returns it.
  if (state == os::ProcessIdentity::State::gone) return std::nullopt;
  return record->session;
}

bool recorded_session_may_run(const Perch& perch) {
  return recorded_session_running(perch).has_value();
}

bool bound_before_running_session(const Perch& perch, const InfoJson& info) {
  if (!info.pid_started_at) return false;
  const auto hosted = recorded_session_running(perch);
  // With a session started at 900, a binding process started at 500 gives true, and one started at
  // 900 or later gives false.
  return hosted && *info.pid_started_at < hosted->started_at;
}

}  // namespace kiv::home
