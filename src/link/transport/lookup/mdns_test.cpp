/*
 * Tests the lookup from both ends. Endpoints in private networks must reach each other through
 * real multicast, mostly knowing no more than an id, with interfaces and firewall rules changed
 * under them. The message tests compare encoded packets with bytes written out by hand, and feed
 * the decoder cut and damaged ones.
 */
#include <future>

#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "link/transport/lookup/mdns_message.h"
#include "link/transport/testing/connected_pair.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using protocol::Identity;
using testing::PrivateNetwork;

NetEndpoint bind(const Identity& identity = Identity::generate(), BindOptions options = {}) {
  // Replaces any protocols the caller put into the options; the rest of them is kept.
  options.alpns = {net_alpn};
  return must(NetEndpoint::bind_scoped(identity, options));
}

std::string remote_of(const Connection& connection) {
  return std::get<os::SocketAddr>(*conn_remote_addr(connection).addrs.begin()).text();
}

// Two processes, each in one of the networks, find each other by id and exchange a word.
void expect_processes_meet(const std::array<const PrivateNetwork*, 2>& networks) {
  const std::array identities{Identity::generate(), Identity::generate()};
  // Each process both dials and accepts, so two connections arise and the lookup has to work in
  // both directions. The dial is given an id without addresses. Each side sends its word before it
  // waits for the other's, so neither blocks the other.
  os::testing::run_in_processes(2, [&](int self) {
    // Has to come before the bind, so that the sockets belong to this network.
    networks[self]->enter();
    const NetEndpoint endpoint = bind(identities[self]);
    const Connection dialed = must(endpoint.connect({identities[1 - self].node_id()}, patience));
    const Connection accepted = must(endpoint.accept(patience));
    const Stream mine = must(dialed.open_bi(patience));
    must(mine.send.write_last("hello", patience));
    EXPECT_EQ(must(accepted.accept_bi(patience)).recv.read_to_end(9, patience), "hello");
    // The other has read ours when it finishes the stream, or leaves.
    std::ignore = mine.recv.read(patience);
  });
}

TEST(Lookup, WorksBetweenProcessesOfAMachineWithNoNetwork) {
  const PrivateNetwork machine;
  expect_processes_meet({&machine, &machine});
}

TEST(Lookup, WorksBetweenMachinesWithNoRoute) {
  const PrivateNetwork one;
  const PrivateNetwork other;
  one.connect_to(other);
  expect_processes_meet({&one, &other});
}

TEST(Lookup, WorksInEachFamilyAndOnACableThatCameLater) {
  // The first case leaves IPv4 only, the second IPv6 only. The third leaves nothing but link-local
  // addresses, which are announced only when an interface has no others.
  for (const auto& [unplug, remote] : std::vector<std::pair<std::string, std::string>>{
           {"ip -6 address flush dev eth0", "192.0.2.2:"},
           {"ip -4 address flush dev eth0", "[2001:db8::2]:"},
           {"ip address flush dev eth0 scope global", "[fe80:"}}) {
    const PrivateNetwork far;
    const NetEndpoint sought = bind();
    const PrivateNetwork near;
    const NetEndpoint seeker = bind();
    // Both endpoints are already bound at this point, so they can meet only if they notice the new
    // interface, join the group on it and announce themselves there.
    near.connect_to(far);
    near.sh(unplug);
    far.sh(unplug);
    EXPECT_THAT(remote_of(must(seeker.connect({sought.node_id().node_id()}, patience))),
                ::testing::StartsWith(remote));
  }
}

TEST(Lookup, MendsAStaleRecordAndTriesEveryHolderOfAnId) {
  const PrivateNetwork network;
  const Identity shared = Identity::generate();
  // The endpoint is a temporary and gone after this statement, so its addresses lead nowhere.
  const NodeAddr stale = bind(shared).addr();
  // Holds the same id, but the rule below drops all UDP to its port. The dial must not settle for
  // it.
  const NetEndpoint walled_in = bind(shared, {.scope = BindScope::fixed_port, .port = 4000});
  network.sh(
      "nft 'add table inet wall; add chain inet wall in { type filter hook input priority 0; };"
      " add rule inet wall in udp dport 4000 drop'");
  const NetEndpoint seeker = bind();
  // Dials on a thread of its own, because it can succeed only after the endpoint further down
  // exists.
  auto dialing = std::async(std::launch::async, [&] { return seeker.connect(stale, patience); });
  // Shows that neither the stale addresses nor the walled-in holder let the dial through.
  ASSERT_EQ(dialing.wait_for(50ms), std::future_status::timeout);

  const NetEndpoint reachable = bind(shared, {.scope = BindScope::loopback});
  must(dialing.get());
  // The connection must have reached this holder of the id, and not another.
  must(reachable.accept(patience));
}

TEST(Lookup, GivesUpOnAnIdThatNobodyAnswersFor) {
  const PrivateNetwork network;
  // A live endpoint that keeps silent, so that the id is a real one and only the lookup can fail.
  const NetEndpoint hidden = bind(Identity::generate(), {.disable_mdns = true});
  EXPECT_THAT(bind().connect({hidden.node_id().node_id()}, patience),
              FailsWith(ErrorKind::not_found));
}

// The fixed seed gives the same id in every run, which lets the expected bytes be written out
// below.
const NodeAddr record{
    Identity::from_seed({}).node_id(),
    {*os::SocketAddr::parse("192.0.2.1:7"), *os::SocketAddr::parse("[2001:db8::1]:8")}};

TEST(MdnsMessage, IsPlainDns) {
  const std::string subject =
      "\x34hnvcppgow2sc2yvdvdicu3ynonsteflxdxrehjr2ybekdc2z3iuq\4_kiv\4_udp\5local\0\0\x10\0\1"s;
  // After the time to live of 10 comes the length 0x22, which is 34: two length bytes and strings
  // of 14 and 18. The `s` suffix keeps the zero bytes, at which a plain C string would end.
  const std::string txt = "\0\0\0\x0a\0\x22\x0eip=192.0.2.1:7\x12ip=[2001:db8::1]:8"s;
  EXPECT_EQ(encode_question(record.id), "\0\0\0\0\0\1\0\0\0\0\0\0"s + subject);
  EXPECT_EQ(encode_answer(record), "\0\0\x84\0\0\0\0\1\0\0\0\0"s + subject + txt);
  EXPECT_EQ(decode_mdns(encode_question(record.id)).questions, std::vector{record.id});

  // A repeater may put the question first, and point back to its name.
  const MdnsMessage repeated =
      decode_mdns("\0\0\x84\0\0\1\0\1\0\0\0\0"s + subject + "\xc0\x0c\0\x10\x80\1"s + txt);
  // The record's name was c0 0c, a pointer to offset 12, where the question's name begins right
  // after the header. Its class has the top bit set, which must not matter.
  EXPECT_EQ(repeated.answers, std::vector{record});
  EXPECT_TRUE(repeated.questions.empty());
}

TEST(MdnsMessage, SurvivesAnyBytes) {
  const std::string answer = encode_answer(record);
  for (std::size_t at = 0; at < answer.size(); ++at) {
    // Any shorter packet lacks the end of the payload, so the record may not be reported even in
    // part.
    EXPECT_TRUE(decode_mdns(answer.substr(0, at)).answers.empty());
    // As a length byte these mean the end of a name, a label of 63 and two pointers. In the header
    // they can also raise the count of answers, yet there is only one record to find.
    for (const char byte : {'\0', '\x3f', '\xc0', '\xff'}) {
      std::string damaged = answer;
      damaged[at] = byte;
      EXPECT_LE(decode_mdns(damaged).answers.size(), 1);
    }
  }
  // The name at offset 12 points to itself, and the header claims 65535 questions. Decoding ends
  // only because the steps of a name are limited and the loop stops with the packet.
  const std::string endless_name = "\0\0\0\0\xff\xff\0\0\0\0\0\0\xc0\x0c\0\x10\0\1"s;
  EXPECT_TRUE(decode_mdns(endless_name).questions.empty());
}

}  // namespace
}  // namespace kiv::transport
