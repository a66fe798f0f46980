// Lookup on the local network and within this machine, by multicast DNS. It needs no route and no
// other daemon, and shares its port with any.
#pragma once

#include <memory>
#include <vector>

#include "link/transport/lookup/hint_source.h"

namespace kiv::transport {

// Announces `id` as listening on the `bound` sockets, and answers for it from then on. It uses only
// their families, and only the loopback interface unless they are bound to all.
Result<std::unique_ptr<HintSource>> start_mdns(const NodeId& id,
                                               const std::vector<os::SocketAddr>& bound);

}  // namespace kiv::transport
