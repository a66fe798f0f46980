// The files that say who may start the daemon, and when.
#pragma once

#include "base/os/clock.h"
#include "base/os/file_lock.h"
#include "core/home/home.h"

namespace kiv::home {

// Held while deciding whether to start a daemon and starting it. Waits for the holder.
Result<os::FileLock> spawn_lock(const Home& home, os::Deadline deadline = os::Deadline::never());

// Held by the home's one daemon, from before it changes anything until its process ends.
Result<os::FileLock> daemon_lock(const Home& home, os::Deadline deadline);
Path daemon_lock_path(const Home& home);

// From an operator's stop until the next explicit start, nothing starts the daemon by itself.
bool stop_inhibited(const Home& home);
Result<> set_stop_inhibit(const Home& home, const os::Clock& clock);
Result<> clear_stop_inhibit(const Home& home);

}  // namespace kiv::home
