// A broker with a network host, in the test's own process.
#pragma once

#include <memory>
#include <string>

#include "link/ipc/brain.h"
#include "service/broker/testing/test_broker.h"
#include "service/nethost/net_host.h"

namespace kiv::nethost::testing {

// The host has no endpoint until the test binds one. The node must outlive its clients.
class TestNode {
 public:
  explicit TestNode(const HostLimits& limits = {});

  NetHost* operator->() const { return host.get(); }
  std::string socket_name() const;
  // A client whose calls have a generous bound.
  ipc::Brain connect();

  broker::testing::TestBroker broker;
  const std::shared_ptr<NetHost> host;
};

// All that the stream carries from that chunk to its end.
std::string read_to_end(ipc::Brain& brain, StreamId id, std::uint64_t from_seq = 0);

}  // namespace kiv::nethost::testing
