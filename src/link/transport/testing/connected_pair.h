// Endpoints and connections for tests.
#pragma once

#include <string_view>
#include <vector>

#include "core/protocol/identity.h"
#include "link/transport/endpoint.h"
#include "link/transport/testing/private_network.h"

namespace kiv::transport::testing {

// On loopback and without lookup. The caller is in a PrivateNetwork.
NetEndpoint bind_loopback(std::vector<std::string_view> alpns = {net_alpn},
                          const protocol::Identity& identity = protocol::Identity::generate());

// The two ends of one connection.
struct Ends {
  Connection dialed;
  Connection accepted;
};
Ends connect_ends(const NetEndpoint& dialer, const NetEndpoint& acceptor,
                  std::string_view alpn = net_alpn);

// Two endpoints in a network of their own, and a connection between them.
struct ConnectedPair {
  explicit ConnectedPair(std::string_view alpn = net_alpn);

  PrivateNetwork network;
  NetEndpoint dialer;
  NetEndpoint acceptor;
  Ends ends;
};

}  // namespace kiv::transport::testing
