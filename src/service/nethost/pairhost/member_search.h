// How a joiner finds a member of a subnet. The host's endpoint must be bound, and a search holds up
// its caller for PairingLimits::search and a little longer.
#pragma once

#include <optional>
#include <string_view>

#include "service/nethost/net_host.h"
#include "service/nethost/pairhost/join_fail.h"

namespace kiv::nethost {

// The address of whoever answers under the subnet's name. `verbose` makes a failure tell how the
// search went. Where the node has a wide-area lookup, which finds members only by a code, one
// attempt is made, and none means that the code is to be asked for first.
JoinResult<std::optional<transport::NodeAddr>> pair_meet(const NetHost& host,
                                                         std::string_view subnet, bool verbose);

// A pairing connection. A given address is tried once, and no other is looked for. Without one, a
// member is looked for by the name and by the code.
JoinResult<transport::Connection> connect_seed_holder(
    const NetHost& host, std::string_view subnet, std::string_view code,
    const std::optional<transport::NodeAddr>& responder_addr);

}  // namespace kiv::nethost
