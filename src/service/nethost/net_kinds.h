// The broker's requests that drive the network host.
#pragma once

#include <memory>

#include "service/broker/kind_table.h"
#include "service/nethost/net_host.h"

namespace kiv::nethost {

// `host` is null in a daemon that has no node key: all but the two reports are then refused. While
// its endpoint is not bound, the status says so and only dials to peers are refused.
void add_net_kinds(broker::KindTable& kinds, const std::shared_ptr<NetHost>& host);

}  // namespace kiv::nethost
