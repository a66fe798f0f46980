// Ending in order when the system or the user asks for it.
#pragma once

#include "base/os/thread.h"

namespace kiv::os {

// From now on SIGTERM and SIGINT do not end the process: the first of them runs `wind_down`, on a
// thread of its own. Call it once. Children get the default behaviour back.
Result<> on_termination(Thread::Body wind_down);

}  // namespace kiv::os
