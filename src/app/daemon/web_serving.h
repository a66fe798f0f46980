// The daemon's side of serving: the serve control on the seed socket, and the local web server.
#pragma once

#include <memory>

#include "core/home/home.h"
#include "service/broker/seed_server.h"
#include "service/web/local_server.h"

namespace kiv::daemon {

// Reconciles the registry with the adapters first. Gives null, having said why, when the server
// cannot run; the daemon goes on without it.
std::unique_ptr<web::LocalServer> start_web_serving(const Home& home, broker::SeedServer& seed);

}  // namespace kiv::daemon
