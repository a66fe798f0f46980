#include "link/transport/lookup/wide_area.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <optional>
#include <set>

#include <gmock/gmock.h>

#include "base/os/poll.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/text/split.h"
#include "link/transport/endpoint.h"
#include "link/transport/lookup/bencode.h"
#include "link/transport/lookup/node_list.h"
#include "link/transport/lookup/published_record.h"
#include "link/transport/path/udp_socket.h"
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

TEST(WideArea, ANodeIsFoundByItsIdAloneProvesItAndIsDialedAgainWithoutASearch) {
  const testing::PrivateNetwork network;
  network.sh("ip address add 198.51.100.1/24 dev lo");
  std::optional<testing::DhtNodes> nodes(std::in_place, "198.51.100.1");
  const NetEndpoint published = bind_published(*nodes);
  const NetEndpoint seeker = bind_published(*nodes);
  const NodeAddr by_id = *addr_for_node_hex(published.node_id_hex());

  const auto began = os::now();
  const auto connection = seeker.connect(by_id, 20s);
  ASSERT_TRUE(connection) << connection.error().text;
  RecordProperty("dial_by_id_ms", std::to_string((os::now() - began) / 1ms));
  EXPECT_EQ(connection->remote_id(), published.node_id().node_id());
  // A node that published nothing is not found, and the dial says so within its patience.
  const auto absent =
      seeker.connect(*addr_for_node_hex(Identity::generate().public_key().to_hex()), 20s);
  EXPECT_FALSE(absent);

  // The next dial takes the addresses found, with no lookup left to ask.
  nodes.reset();
  const auto again_began = os::now();
  const auto again = seeker.connect(by_id, 5s);
  ASSERT_TRUE(again) << again.error().text;
  RecordProperty("dial_again_ms", std::to_string((os::now() - again_began) / 1ms));
  EXPECT_EQ(again->remote_id(), published.node_id().node_id());
}

TEST(WideArea, ANodeIsFoundThroughNodesOfIPv6) {
  const testing::PrivateNetwork network;
  network.sh("ip address add 2001:db8::1/64 dev lo nodad");
  const testing::DhtNodes nodes("2001:db8::1");
  const NetEndpoint published = bind_published(nodes);
  const NetEndpoint seeker = bind_published(nodes);

  const auto connection = seeker.connect(*addr_for_node_hex(published.node_id_hex()), 20s);
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_EQ(connection->remote_id(), published.node_id().node_id());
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

// A socket that speaks to the lookup's nodes by hand.
class Asker {
 public:
  Asker()
      : socket_(must(UdpSocket::bind(*os::SocketAddr::parse("198.51.100.1:0"),
                                     UdpSocket::Port::exclusive))) {}

  // The reply, or none within a second. A node that heard of this socket also asks it on its own.
  std::optional<bencode::Value> ask(const os::SocketAddr& to, std::string verb,
                                    bencode::Dict arguments) {
    arguments.emplace("id", bencode::Value{std::string(20, 'a')});
    const std::string bytes =
        bencode::encode(bencode::Value{bencode::Dict{{"a", {std::move(arguments)}},
                                                     {"q", {std::move(verb)}},
                                                     {"t", {std::string("tt")}},
                                                     {"y", {std::string("q")}}}});
    must(socket_.send({os::SocketAddr::any(os::IpFamily::v4), to, 0, bytes, bytes.size()}));
    const os::Deadline deadline = 1s;
    std::array<char, 1500> buffer;
    while (os::wait_readable(socket_.fd(), deadline)) {
      while (const auto arrived = socket_.receive(buffer)) {
        if (arrived->remote != to) continue;
        auto message = bencode::decode(arrived->bytes.substr(0, arrived->size));
        const std::string* kind = message ? message->string_at("y") : nullptr;
        if (kind != nullptr && *kind != "q") return message;
      }
    }
    return std::nullopt;
  }

  std::uint16_t port() const { return socket_.local().port(); }

 private:
  UdpSocket socket_;
};

// The nodes that the lookup's nodes have in their tables, but for themselves. A node lists the 8 it
// knows nearest a target, and nearest the opposite target it lists the 8 farthest from it: the two
// lists name all of a table of up to 16, as each of theirs is here.
std::set<os::SocketAddr> listed_by_nodes(Asker& asker) {
  std::set<os::SocketAddr> listed;
  for (std::uint16_t port = 6881; port < 6889; ++port) {
    for (const char fill : {'\x00', '\xff'}) {
      const auto reply = asker.ask(*os::SocketAddr::parse(fmt::format("198.51.100.1:{}", port)),
                                   "find_node", {{"target", {std::string(20, fill)}}});
      const bencode::Value* answer = reply ? reply->find("r") : nullptr;
      const std::string* nodes = answer ? answer->string_at("nodes") : nullptr;
      if (nodes == nullptr) continue;
      for (const ListedNode& node : compact_nodes(*nodes, os::IpFamily::v4)) {
        if (node.addr.port() < 6881 || node.addr.port() > 6888) listed.insert(node.addr);
      }
    }
  }
  return listed;
}

// The lookup's nodes list whoever has put to them, whatever its queries say, as they do nodes
// behind routers that nobody else can reach. Such a node holds no search back, and ours answer.
TEST(WideArea, NodesThatTheLookupListsButNeverAnswerDelayNobody) {
  const testing::PrivateNetwork network;
  network.sh("ip address add 198.51.100.1/24 dev lo");
  const testing::DhtNodes nodes("198.51.100.1");
  Asker silent;
  const std::string item = "5:quiet";
  for (std::uint16_t port = 6881; port < 6889; ++port) {
    const auto node = *os::SocketAddr::parse(fmt::format("198.51.100.1:{}", port));
    const auto got = silent.ask(node, "get", {{"target", {std::string(20, '\0')}}});
    ASSERT_TRUE(got && got->find("r") && got->find("r")->string_at("token"));
    silent.ask(node, "put",
               {{"token", {*got->find("r")->string_at("token")}}, {"v", {std::string("quiet")}}});
  }
  Asker asker;
  ASSERT_TRUE(listed_by_nodes(asker).contains(
      *os::SocketAddr::parse(fmt::format("198.51.100.1:{}", silent.port()))));

  const auto began = os::now();
  const NetEndpoint published = bind_published(nodes);
  const NetEndpoint seeker = bind_published(nodes);
  const auto connection = seeker.connect(*addr_for_node_hex(published.node_id_hex()), 20s);
  ASSERT_TRUE(connection) << connection.error().text;
  // Each silent query once held the publishing and the search for a second.
  EXPECT_LT(os::now() - began, 900ms);

  // The endpoints' own lookup sockets, now listed too, answer those who ask them.
  const auto ours = listed_by_nodes(asker);
  std::size_t answered = 0;
  for (const os::SocketAddr& node : ours) {
    if (node.port() == silent.port()) continue;
    const auto reply = asker.ask(node, "find_node", {{"target", {std::string(20, 'b')}}});
    ASSERT_TRUE(reply) << node.text();
    EXPECT_EQ(*reply->string_at("y"), "r");
    EXPECT_EQ(reply->find("r")->string_at("id")->size(), 20u);
    ++answered;
  }
  EXPECT_GE(answered, 1u);
}

// Addresses that once were the peer's and answer no more: the lookup is asked once they have had
// a second.
TEST(WideArea, ADialWhoseAddressesAreStaleAsksTheLookupAfterASecond) {
  const testing::PrivateNetwork network;
  network.sh("ip address add 198.51.100.1/24 dev lo");
  const testing::DhtNodes nodes("198.51.100.1");
  const NetEndpoint published = bind_published(nodes);
  const NetEndpoint seeker = bind_published(nodes);
  ASSERT_TRUE(seeker.connect(*addr_for_node_hex(published.node_id_hex()), 20s));
  const NetEndpoint other = bind_published(nodes);

  const Asker silent;
  NodeAddr stale = *addr_for_node_hex(published.node_id_hex());
  stale.addrs = {*os::SocketAddr::parse(fmt::format("198.51.100.1:{}", silent.port()))};
  const auto began = os::now();
  const auto connection = other.connect(stale, 20s);
  ASSERT_TRUE(connection) << connection.error().text;
  const auto took = os::now() - began;
  RecordProperty("stale_dial_ms", std::to_string(took / 1ms));
  // It was asked at the next question after the second, half a second later.
  EXPECT_LT(took, 1400ms);
}

bencode::Value reply_with(const PublishedRecord& record, const protocol::PublicKey& key) {
  bencode::Dict arguments;
  add_put_arguments(arguments, key, record);
  return {std::move(arguments)};
}

// A node of the lookup played by hand: it gives every get a token, and the record it holds.
class HandNode {
 public:
  HandNode()
      : socket_(must(
            UdpSocket::bind(*os::SocketAddr::parse("127.0.0.1:0"), UdpSocket::Port::exclusive))) {}

  os::SocketAddr addr() const { return socket_.local(); }

  struct Query {
    bencode::Value message;
    os::SocketAddr from;

    std::string_view verb() const { return *message.string_at("q"); }
    const bencode::Dict& arguments() const { return *message.find("a")->dict(); }
  };

  // The next query, unanswered.
  std::optional<Query> next(os::Deadline deadline) {
    std::array<char, 1500> buffer;
    do {
      while (const auto arrived = socket_.receive(buffer)) {
        auto query = bencode::decode(arrived->bytes.substr(0, arrived->size));
        const bencode::Value* arguments = query ? query->find("a") : nullptr;
        if (!query || !query->string_at("q") || arguments == nullptr || !arguments->dict()) {
          continue;
        }
        return Query{*std::move(query), arrived->remote};
      }
    } while (os::wait_readable(socket_.fd(), deadline));
    return std::nullopt;
  }

  // With the record held, if any, or a put with `refusal`, if any.
  void answer(const Query& query, const std::optional<bencode::Dict>& held,
              const std::optional<bencode::List>& refusal) {
    bencode::Dict reply{{"id", {std::string(20, 'h')}}, {"token", {std::string("tk")}}};
    if (held) reply.insert(held->begin(), held->end());
    bencode::Dict message{{"t", {*query.message.string_at("t")}}};
    if (query.verb() == "put" && refusal) {
      message.emplace("y", bencode::Value{std::string("e")});
      message.emplace("e", bencode::Value{*refusal});
    } else {
      message.emplace("y", bencode::Value{std::string("r")});
      message.emplace("r", bencode::Value{std::move(reply)});
    }
    const std::string bytes = bencode::encode({std::move(message)});
    must(socket_.send({os::SocketAddr::any(os::IpFamily::v4), query.from, 0, bytes, bytes.size()}));
  }

  // Serves until a put comes, answers it with `refusal` (or takes it), and returns its arguments.
  bencode::Dict serve_until_put(const std::optional<bencode::Dict>& held,
                                const std::optional<bencode::List>& refusal) {
    const os::Deadline deadline = 5s;
    while (const auto query = next(deadline)) {
      answer(*query, held, refusal);
      if (query->verb() == "put") return query->arguments();
    }
    ADD_FAILURE() << "no put came";
    return {};
  }

 private:
  UdpSocket socket_;
};

std::int64_t seq_of(const bencode::Dict& put) {
  const auto found = put.find("seq");
  return found == put.end() || !found->second.integer() ? -1 : *found->second.integer();
}

// A node holds a version of the record from a clock far ahead, and refuses the first put.
TEST(WideArea, APublishingThatNoNodeTakesIsLoggedAndTriedAgainAboveTheVersionHeld) {
  const Identity identity = Identity::generate();
  const NodeAddr addr{.id = identity.node_id(), .addrs = {*os::SocketAddr::parse("10.1.0.2:4000")}};
  const std::int64_t ahead = (std::chrono::system_clock::now() + 24h).time_since_epoch() / 1ms;
  bencode::Dict held;
  add_put_arguments(held, identity.public_key(), sign_record(identity, addr, ahead));
  HandNode node;

  ::testing::internal::CaptureStderr();
  const auto source = must(start_wide_area(
      identity, {.servers = {node.addr()}, .own_addr = [&] { return addr; }, .retry_time = 200ms}));
  const bencode::List refusal{{302}, {std::string("sequence number less than\n")}};
  const bencode::Dict refused = node.serve_until_put(held, refusal);
  // The same refusal again is not logged again.
  const bencode::Dict again = node.serve_until_put(held, refusal);
  const bencode::Dict taken = node.serve_until_put(std::nullopt, std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_GT(seq_of(refused), ahead);
  EXPECT_GT(seq_of(taken), seq_of(again));
  EXPECT_EQ(text::split(log, "NET_LOOKUP_FAIL").size(), 2u) << log;
  EXPECT_THAT(log, ::testing::HasSubstr(fmt::format(
                       "NET_LOOKUP_FAIL: no lookup server took the record of {} (refused: 302 "
                       "sequence number less than?); trying again in 200ms",
                       identity.public_key().to_hex())));
}

// Nodes list nodes of IPv6 to a host that has no route to them, which no answer can come from.
TEST(WideArea, ANodeThatCannotBeSentToHoldsNoPublishingBack) {
  const testing::PrivateNetwork network;
  const Identity identity = Identity::generate();
  const NodeAddr addr{.id = identity.node_id(), .addrs = {*os::SocketAddr::parse("10.1.0.2:4000")}};
  // As "nodes6" lists it: an id, the address and the port.
  const os::SocketAddr far = must(os::SocketAddr::parse("[2001:db8::9]:6881"));
  const std::uint16_t port = htons(far.port());
  std::string unreachable(20, 'u');
  unreachable.append(reinterpret_cast<const char*>(&far.ipv6()), 16)
      .append(reinterpret_cast<const char*>(&port), 2);
  HandNode node;

  const auto began = os::now();
  const auto source =
      must(start_wide_area(identity, {.servers = {node.addr()}, .own_addr = [&] { return addr; }}));
  node.serve_until_put(bencode::Dict{{"nodes6", {unreachable}}}, std::nullopt);
  // A query that is never answered would hold it for 250 ms.
  EXPECT_LT(os::now() - began, 200ms);
}

// The interfaces change while the record is being published: the nodes keep the record of the new
// addresses, not the one that the first publishing was about to put.
TEST(WideArea, APublishingOvertakenByANewerOnePutsNothing) {
  const testing::PrivateNetwork network;
  const Identity identity = Identity::generate();
  std::atomic<bool> moved = false;
  const auto own_addr = [&] {
    const auto* ip = moved ? "10.1.0.3:4000" : "10.1.0.2:4000";
    return NodeAddr{.id = identity.node_id(), .addrs = {*os::SocketAddr::parse(ip)}};
  };
  HandNode node;
  const auto source =
      must(start_wide_area(identity, {.servers = {node.addr()}, .own_addr = own_addr}));

  // Answered only once the second publishing is over.
  const auto first = node.next(5s);
  ASSERT_TRUE(first);
  moved = true;
  network.sh("ip address add 192.0.2.7/24 dev lo");
  const bencode::Dict newer = node.serve_until_put(std::nullopt, std::nullopt);
  EXPECT_THAT(*newer.at("v").string(), ::testing::HasSubstr("10.1.0.3"));
  node.answer(*first, std::nullopt, std::nullopt);
  while (const auto late = node.next(500ms)) {
    EXPECT_NE(late->verb(), "put") << *late->arguments().at("v").string();
    node.answer(*late, std::nullopt, std::nullopt);
  }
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
