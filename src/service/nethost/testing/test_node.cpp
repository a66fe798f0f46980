#include "service/nethost/testing/test_node.h"

#include "base/os/testing/wait_until.h"
#include "core/trust/node_key.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/stream_reader.h"
#include "service/nethost/net_kinds.h"

namespace kiv::nethost::testing {

using os::testing::must;
using os::testing::patience;

TestNode::TestNode(const HostLimits& limits)
    : host(must(
          NetHost::start(broker.home, must(trust::load_or_create_node_key(broker.home)), limits))) {
  add_net_kinds(broker->kinds(), host);
}

TestNode::~TestNode() {
  host->close();
  EXPECT_TRUE(os::testing::wait_until([&] { return host.use_count() <= owners_at_rest_; }));
}

void TestNode::bind(transport::BindScope scope) {
  owners_at_rest_ = host.use_count();
  must(host->bind({.relay = transport::RelayChoice::disabled(),
                   .scope = scope,
                   .no_mdns = scope == transport::BindScope::loopback}));
}

std::string TestNode::socket_name() const { return ipc::broker_socket_name(broker.home); }

ipc::BrokerClient TestNode::connect() {
  broker.serve();
  return must(ipc::BrokerClient::connect_bounded(socket_name(), patience));
}

trust::SubnetRecord form_subnet(std::string_view name, std::initializer_list<Home> homes) {
  const trust::SubnetRecord record = must(
      trust::SubnetStore().create_subnet(must(SubnetName::parse(name)), {}, os::system_clock()));
  for (const Home& home : homes) {
    must(trust::SubnetStore::update(home, [&](auto& store) { store.subnets.push_back(record); }));
    must(trust::RosterStore::update(home, [&](trust::RosterStore& roster) {
      for (const Home& member : homes) {
        roster.merge_entry(
            {.pubkey_hex = trust::own_node_hex(member).value().str(), .subnet = record.name.str()});
      }
    }));
  }
  return record;
}

std::string read_to_end(ipc::BrokerClient& broker, StreamId id, std::uint64_t from_seq) {
  ipc::StreamReader reader(broker, id, {.from_seq = from_seq, .quiet_bound = patience});
  std::string bytes;
  while (const auto chunk = must(reader.next())) bytes += *chunk;
  return bytes;
}

}  // namespace kiv::nethost::testing
