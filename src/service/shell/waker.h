// The waker of an offline shell, as its instance directory records it: `waker.pid` while one runs,
// and `waker.gaveup` once the watcher has stopped trying. A recorded process is signalled only when
// its pid and start time prove it is the one that was started.
#pragma once

#include <cstdint>
#include <optional>

#include "base/os/this_process.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::shell {

// SIGKILL, sent directly. A pid of 0 names nothing and succeeds.
Result<> kill_shell_pid(os::Pid pid);

struct WakerLaunch {
  os::Pid pid = 0;
  std::optional<std::uint64_t> started_at;

  bool operator==(const WakerLaunch&) const = default;
};

std::optional<WakerLaunch> read_waker_launch(const home::Perch& shell);
// With the start time when it can be read. A failed write is passed over.
void record_waker_launch(const home::Perch& shell, os::Pid pid);
// Once the waker has exited. A failed removal is passed over.
void forget_waker(const home::Perch& shell);

// Kills the recorded waker once it is proven, and then forgets it. A record that cannot be proven,
// or a kill that fails, stays for a later try; each refusal is reported on standard error.
void kill_waker_at(const home::Perch& shell);

void mark_gave_up(const home::Perch& shell);
void clear_gave_up(const home::Perch& shell);
bool gave_up(const home::Perch& shell);

}  // namespace kiv::shell
