// Bringing the daemon up for a command that a person is watching.
#pragma once

#include "core/home/home.h"

namespace kiv::cli {

// Silent when the daemon is up. Otherwise starts it and shows, on standard error, who this node is
// and how it stands with its subnets. 0 to go on; 1, with the reason said, when there is no daemon.
int ensure_daemon_announced(const Home& home);

}  // namespace kiv::cli
