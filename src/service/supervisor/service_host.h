// The daemon's part: it starts the services at boot, and answers on the service socket.
#pragma once

#include <memory>

#include "service/supervisor/service_set.h"  // IWYU pragma: export

namespace kiv::supervisor {

// Each on threads that end with the process, and each fails only when a thread is refused. Clients
// can connect once the first has returned; if the socket cannot be bound, the services run all the
// same. The daemon boots them once the others can find its sockets, since a service may call back.
Result<> open_service_control(const std::shared_ptr<ServiceSet>& services);
Result<> boot_services(const std::shared_ptr<ServiceSet>& services);

}  // namespace kiv::supervisor
