// The endpoints that the settings ask for at every start of the daemon.
#pragma once

#include "core/home/home.h"

namespace kiv::daemon {

// Launches them through the broker, one after another, and logs how each went. One that fails holds
// up no other for longer than its few attempts.
void replay_startup_endpoints(const Home& home);

}  // namespace kiv::daemon
