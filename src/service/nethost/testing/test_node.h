// A broker with a network host, in the test's own process.
#pragma once

#include <climits>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/trust/subnet_store.h"
#include "link/ipc/broker_client.h"
#include "service/broker/testing/test_broker.h"
#include "service/nethost/net_host.h"

namespace kiv::nethost::testing {

// The host has no endpoint until the test binds one. The node must outlive its clients.
class TestNode {
 public:
  explicit TestNode(const HostLimits& limits = {});
  TestNode(const TestNode&) = delete;
  // Waits for the dials and admissions that are under way.
  ~TestNode();

  // The caller is in a PrivateNetwork, and has added its kinds. On loopback there is no lookup.
  void bind(transport::BindScope scope = transport::BindScope::loopback);
  transport::NodeAddr addr() const { return host->endpoint()->addr(); }

  NetHost* operator->() const { return host.get(); }
  std::string socket_name() const;
  // A client whose calls have a generous bound.
  ipc::BrokerClient connect();

  broker::testing::TestBroker broker;
  const std::shared_ptr<NetHost> host;

 private:
  long owners_at_rest_ = LONG_MAX;
};

// Makes the nodes hold one new subnet and list each other in its roster, as if they had paired.
trust::SubnetRecord form_subnet(std::string_view name, std::initializer_list<Home> homes);

// All that the stream carries from that chunk to its end.
std::string read_to_end(ipc::BrokerClient& broker, StreamId id, std::uint64_t from_seq = 0);

}  // namespace kiv::nethost::testing
