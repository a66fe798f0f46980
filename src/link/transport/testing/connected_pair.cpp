#include "link/transport/testing/connected_pair.h"

#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"

namespace kiv::transport::testing {

using os::testing::must;
using os::testing::patience;

NetEndpoint bind_loopback(std::vector<std::string_view> alpns, const protocol::Identity& identity) {
  return must(NetEndpoint::bind_scoped(
      identity, {.alpns = std::move(alpns), .scope = BindScope::loopback, .disable_mdns = true}));
}

Ends connect_ends(const NetEndpoint& dialer, const NetEndpoint& acceptor, std::string_view alpn) {
  Connection dialed = must(dialer.connect_with_alpn(acceptor.addr(), alpn, patience));
  return {std::move(dialed), must(acceptor.accept(patience))};
}

ConnectedPair::ConnectedPair(std::string_view alpn)
    : dialer(bind_loopback({alpn})),
      acceptor(bind_loopback({alpn})),
      ends(connect_ends(dialer, acceptor, alpn)) {}

}  // namespace kiv::transport::testing
