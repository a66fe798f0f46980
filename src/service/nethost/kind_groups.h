// The groups of which net_kinds.h is made. In each, `host` may be null.
#pragma once

#include <memory>
#include <utility>

#include "service/broker/kind_table.h"
#include "service/nethost/net_host.h"

namespace kiv::nethost {

void add_dial_kinds(broker::KindTable& kinds, const std::shared_ptr<NetHost>& host);
void add_stream_kinds(broker::KindTable& kinds, const std::shared_ptr<NetHost>& host);

inline std::unexpected<Error> net_disabled() { return fail("net disabled"); }

// The same as a dial hears it.
inline std::unexpected<Error> no_network_host() {
  return fail("net disabled: this broker was bound without a network host");
}

// For the kinds that reach out to a peer.
inline Result<> require_endpoint(const NetHost* host) {
  if (!host || !host->endpoint()) return no_network_host();
  return {};
}

// Adds `handle(host, client, request)`, for a kind that is refused when there is no host.
template <class Request, class Handle>
void on_with_host(broker::KindTable& kinds, const std::shared_ptr<NetHost>& host, Handle handle) {
  kinds.on<Request>([host, handle = std::move(handle)](broker::Client& client,
                                                       const Request& request) -> Result<> {
    if (!host) return net_disabled();
    return handle(*host, client, request);
  });
}

}  // namespace kiv::nethost
