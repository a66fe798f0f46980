// The daemon's part: it starts the services at boot, and answers on the service socket.
#pragma once

#include <memory>

#include "service/supervisor/service_set.h"  // IWYU pragma: export

namespace kiv::supervisor {

// Does both on threads that end with the process. Clients can connect once it has returned; if the
// socket cannot be bound, the services run all the same. Fails only when a thread is refused.
Result<> start_service_host(const std::shared_ptr<ServiceSet>& services);

}  // namespace kiv::supervisor
