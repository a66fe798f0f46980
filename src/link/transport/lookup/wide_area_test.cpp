#include "link/transport/lookup/wide_area.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "link/transport/endpoint.h"
#include "link/transport/lookup/published_record.h"
#include "link/transport/testing/dht_nodes.h"
#include "link/transport/testing/private_network.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using protocol::Identity;

NetEndpoint bind_published(const testing::DhtNodes& nodes) {
  return must(NetEndpoint::bind_scoped(Identity::generate(), {.alpns = {net_alpn},
                                                              .scope = BindScope::loopback,
                                                              .disable_mdns = true,
                                                              .lookup_servers = nodes.servers()}));
}

TEST(WideArea, ANodeIsFoundByItsIdAloneAndProvesIt) {
  const testing::PrivateNetwork network;
  network.sh("ip address add 198.51.100.1/24 dev lo");
  const testing::DhtNodes nodes("198.51.100.1");
  const NetEndpoint published = bind_published(nodes);
  const NetEndpoint seeker = bind_published(nodes);

  const auto began = os::now();
  const auto connection = seeker.connect(*addr_for_node_hex(published.node_id_hex()), 20s);
  ASSERT_TRUE(connection) << connection.error().text;
  RecordProperty("dial_by_id_ms", std::to_string((os::now() - began) / 1ms));
  EXPECT_EQ(connection->remote_id(), published.node_id().node_id());
  // A node that published nothing is not found, and the dial says so within its patience.
  const auto absent =
      seeker.connect(*addr_for_node_hex(Identity::generate().public_key().to_hex()), 20s);
  EXPECT_FALSE(absent);
}

TEST(WideArea, ANodeThatGainsAnAddressPublishesItsRecordAgain) {
  const testing::PrivateNetwork network;
  network.sh("ip address add 198.51.100.1/24 dev lo");
  const testing::DhtNodes nodes("198.51.100.1");
  const NetEndpoint published = must(NetEndpoint::bind_scoped(
      Identity::generate(),
      {.alpns = {net_alpn}, .disable_mdns = true, .lookup_servers = nodes.servers()}));
  const auto seeker = must(start_wide_area(
      Identity::generate(), {.servers = nodes.servers(), .own_addr = [] { return NodeAddr{}; }}));
  const auto hears = [&](std::string_view ip) {
    seeker->ask(published.node_id().node_id());
    for (const NodeAddr& heard : seeker->receive()) {
      for (const TransportAddr& addr : heard.addrs) {
        const auto* socket = std::get_if<os::SocketAddr>(&addr);
        if (socket != nullptr && socket->with_port(0).text().starts_with(ip)) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(os::testing::wait_until([&] { return hears("198.51.100.1"); }));

  network.sh("ip address add 198.51.100.7/24 dev lo");
  EXPECT_TRUE(os::testing::wait_until([&] { return hears("198.51.100.7"); }));
}

bencode::Value reply_with(const PublishedRecord& record, const protocol::PublicKey& key) {
  bencode::Dict arguments;
  add_put_arguments(arguments, key, record);
  return {std::move(arguments)};
}

TEST(PublishedRecord, OnlyARecordThatTheKeySignedAboutItselfIsTaken) {
  const Identity node = Identity::generate();
  const Identity other = Identity::generate();
  const NodeAddr addr{
      .id = node.node_id(),
      .addrs = {RelayUrl{"turn:198.51.100.1:50000"}, *os::SocketAddr::parse("10.1.0.2:4000")}};
  const PublishedRecord good = sign_record(node, addr, 7);

  const auto taken = check_record(node.public_key(), reply_with(good, node.public_key()));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->addr, addr);
  EXPECT_EQ(taken->seq, 7);

  PublishedRecord altered = good;
  altered.seq = 8;
  PublishedRecord forged = sign_record(other, addr, 7);
  const PublishedRecord about_another = sign_record(node, {.id = other.node_id()}, 7);
  const struct {
    const char* what;
    bencode::Value reply;
  } refused[] = {
      {"signed by another key", reply_with(forged, node.public_key())},
      {"another version than was signed", reply_with(altered, node.public_key())},
      {"under another key", reply_with(good, other.public_key())},
      {"naming another node", reply_with(about_another, node.public_key())},
      {"no record at all", bencode::Value{bencode::Dict{}}},
  };
  for (const auto& [what, reply] : refused) {
    EXPECT_FALSE(check_record(node.public_key(), reply)) << what;
  }
}

TEST(PublishedRecord, DirectAddressesGiveWayToTheSizeThatTheLookupKeeps) {
  const Identity node = Identity::generate();
  NodeAddr addr{.id = node.node_id(), .addrs = {RelayUrl{"turn:198.51.100.1:50000"}}};
  for (int n = 0; n < 60; ++n) {
    addr.addrs.insert(*os::SocketAddr::parse(fmt::format("[2001:db8::{:x}]:4000", n)));
  }
  const PublishedRecord record = sign_record(node, addr, 1);
  EXPECT_LE(bencode::encode({record.value}).size(), 1000u);
  const auto taken = check_record(node.public_key(), reply_with(record, node.public_key()));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->addr.addrs.contains(RelayUrl{"turn:198.51.100.1:50000"}));
  EXPECT_LT(taken->addr.addrs.size(), addr.addrs.size());
}

}  // namespace
}  // namespace kiv::transport
