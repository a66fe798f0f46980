// Bringing up the daemon's network host.
#pragma once

#include <memory>

#include "service/broker/kind_table.h"
#include "service/nethost/net_host.h"

namespace kiv::daemon {

// Gives null when the node's key cannot be had. An endpoint that cannot be bound is tried again in
// the background, for as long as it takes. It fails only for want of a thread or a descriptor.
Result<std::shared_ptr<nethost::NetHost>> start_network(const Home& home);

// The requests that drive the host, which may be null, and those that join a subnet.
void add_network_kinds(broker::KindTable& kinds, const std::shared_ptr<nethost::NetHost>& host);

}  // namespace kiv::daemon
