// The daemon's LAN bootstrap listener, which the serve control starts, stops and reports on.
#pragma once

#include <memory>

#include "core/home/home.h"
#include "service/update/lan_bootstrap.h"

namespace kiv::daemon {

// Installs the serve control's LAN answers. The listener is down until a request starts it; the
// daemon stops it as it shuts down.
std::shared_ptr<update::lan::LanBootstrap> install_lan_bootstrap(const Home& home);

}  // namespace kiv::daemon
