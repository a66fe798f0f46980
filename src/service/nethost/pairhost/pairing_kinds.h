// The broker's requests by which this node joins a subnet.
#pragma once

#include <memory>

#include "service/broker/kind_table.h"
#include "service/nethost/net_host.h"
#include "service/nethost/pairhost/subnet_mode.h"

namespace kiv::nethost {

// They are refused while `host` is null or has no endpoint.
void add_pairing_kinds(broker::KindTable& kinds, const std::shared_ptr<NetHost>& host,
                       RaiseNotice raise);

}  // namespace kiv::nethost
