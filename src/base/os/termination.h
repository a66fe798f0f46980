// Ending in order when the system or the user asks for it.
#pragma once

#include <csignal>
#include <initializer_list>

#include "base/os/thread.h"

namespace kiv::os {

// From now on the signals (SIGTERM and SIGINT, unless others are named) do not end the process: the
// first of them runs `wind_down`, on a thread of its own. Call it once. Children get the default
// behaviour back.
Result<> on_termination(Thread::Body wind_down,
                        std::initializer_list<int> signals = {SIGTERM, SIGINT});

}  // namespace kiv::os
