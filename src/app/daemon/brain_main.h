// The brain: the daemon's child that does whatever may crash, or be replaced by a newer release,
// while the sessions stay up.
#pragma once

#include <cstdint>

#include "core/home/deadline_anchor.h"
#include "core/home/home.h"

namespace kiv::daemon {

// Takes over the process, and returns only when there is no broker to work for. The caller must
// then end the process: the brain's threads are still running.
Result<> run_brain(const Home& home, std::uint64_t generation, home::StartReason reason);

}  // namespace kiv::daemon
