/*
 * Names the files that a daemon keeps under its home and reads two of them back, where a file that
 * gives no usable number yields none instead of an error.
 */
#include "link/ipc/daemon_files.h"

#include "base/json/store.h"
#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/trim.h"

namespace kiv::ipc {

Path daemon_pid_path(const Home& home) { return home / "daemon.pid"; }
Path daemon_through_path(const Home& home) { return home / "daemon.through"; }
Path effect_journal_path(const Home& home) { return home / "daemon-effects.log"; }
Path pump_heartbeat_path(const Home& home) { return home.identity_dir() / "pump-heartbeat.json"; }

std::optional<os::Pid> read_daemon_pid(const Home& home) {
  // The read's error is dropped here, so callers cannot tell a missing file from an unreadable
  // one.
  const std::string recorded = os::read_file(daemon_pid_path(home)).value_or("");
  const auto pid = text::parse_unsigned<os::Pid>(text::trim(recorded));
  return pid ? std::optional(*pid) : std::nullopt;
}

std::optional<std::uint64_t> read_pump_heartbeat(const Home& home) {
  return json::load_if_readable<std::uint64_t>(pump_heartbeat_path(home));
}

}  // namespace kiv::ipc
