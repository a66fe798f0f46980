// The daemon: the one process of a state home that owns its terminals and sockets.
#pragma once

#include <optional>

#include "core/home/home.h"

namespace kiv::daemon {

// Takes over the process and serves until a stop request, SIGTERM or SIGINT. While another daemon
// serves the home it fails, having changed nothing.
//
// The caller must then end the process. That is what ends the sessions, whose records are to stay
// as they are, and what leaves the home to the next daemon.
// `home` is the folder that it holds to; `through`, the path that led there by links, if one did.
Result<> run_daemon(const Home& home, std::optional<Path> through = std::nullopt);

}  // namespace kiv::daemon
