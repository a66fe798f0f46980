/*
 * Finds nodes by multicast on the local links, and makes this one findable. There is one group
 * socket for each bound address, and a watch tells when the interfaces change. `ask` sends a
 * question on each followed interface; `receive` drains the sockets, answers questions about our
 * own id and returns the addresses that others announced. `receive` also picks up interface
 * changes, renewing memberships and announcing again, so it must run when the watch is readable
 * too. The state has no lock and belongs to one thread.
 */
#include "link/transport/lookup/mdns.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "base/os/socket.h"
#include "link/transport/lookup/mdns_message.h"
#include "link/transport/path/interfaces.h"
#include "link/transport/path/udp_path.h"
#include "link/transport/path/udp_socket.h"

namespace kiv::transport {
namespace {

using os::IpFamily;
using os::SocketAddr;

constexpr int hop_limit = 255;
constexpr std::size_t longest_message = 9000;
// For each group in one call of `receive`, so that a flood cannot hold up the packet loop. The
// rest waits in the socket for the next call.
constexpr int most_reads_at_once = 16;
// However often it is asked.
constexpr int most_answers_a_second = 100;

// The multicast group of one family, on any number of interfaces.
class Group {
 public:
  static Result<Group> open(IpFamily family) {
    const bool v4 = family == IpFamily::v4;
    const SocketAddr addr = *SocketAddr::parse(v4 ? "224.0.0.251:5353" : "[ff02::fb]:5353");
    // Bound to the group, it takes no unicast from another responder. IPv6 allows that only on one
    // interface.
    const SocketAddr local = v4 ? addr : SocketAddr::any(family).with_port(addr.port());
    Group group(addr, KIV_TRY(UdpSocket::bind(local, UdpSocket::Port::shared)));
    const int option = v4 ? IP_MULTICAST_TTL : IPV6_MULTICAST_HOPS;
    KIV_TRY(os::set_option(group.fd(), group.level(), option, hop_limit));
    return group;
  }

  os::FdRef fd() const { return socket_.fd(); }

  // Is then a member on these and no others.
  void join(const std::vector<Interface>& interfaces) {
    std::set<unsigned> wanted;
    for (const Interface& interface : interfaces) {
      if (source_on(interface)) wanted.insert(interface.index);
    }
    for (const unsigned index : joined_) {
      if (!wanted.contains(index)) set_membership(MCAST_LEAVE_GROUP, index);
    }
    // This repeats the joins already made, because `joined_` holds what was wanted and not what
    // the system granted. An interface that refused before thus gets another try, and the error
    // for a repeated join is ignored.
    for (const unsigned index : wanted) set_membership(MCAST_JOIN_GROUP, index);
    joined_ = std::move(wanted);
  }

  void send(const Interface& interface, std::string_view message) const {
    if (const auto source = source_on(interface)) {
      // A message that cannot be sent is treated like one lost on the way: a dial asks again as
      // long as it lasts.
      std::ignore = socket_.send({*source, addr_, interface.index, message, message.size()});
    }
  }

  // The message is empty if it was not sent to the group.
  std::optional<Datagrams> receive(std::span<char> buffer) const {
    auto arrived = socket_.receive(buffer);
    // The IPv6 socket is bound to the wildcard address and so hears unicast to its port as well.
    // Such a message is emptied rather than turned into none, since none tells the caller that the
    // socket is drained. An empty one decodes to no questions and no answers.
    if (arrived && arrived->local != addr_) arrived->bytes = {};
    return arrived;
  }

 private:
  Group(const SocketAddr& addr, UdpSocket socket) : addr_(addr), socket_(std::move(socket)) {}

  int level() const { return addr_.family() == IpFamily::v4 ? IPPROTO_IP : IPPROTO_IPV6; }

  // None if the interface lacks the family. The system would pick no IPv4 source on loopback.
  std::optional<SocketAddr> source_on(const Interface& interface) const {
    for (const SocketAddr& addr : interface.addrs) {
      if (addr.family() != addr_.family()) continue;
      return addr.family() == IpFamily::v4 ? addr : SocketAddr::any(IpFamily::v6);
    }
    return std::nullopt;
  }

  // An interface that refuses must not cost us the others.
  void set_membership(int option, unsigned index) const {
    // This form of request names the interface by index and holds an address of either family, so
    // IPv4 and IPv6 share one path.
    group_req request{.gr_interface = index};
    std::memcpy(&request.gr_group, addr_.data(), addr_.size());
    std::ignore = os::set_option(fd(), level(), option, request);
  }

  SocketAddr addr_;
  UdpSocket socket_;
  std::set<unsigned> joined_;
};

// A link-local address names an interface of whoever uses it.
NodeAddr as_heard_on(const Interface& interface, const NodeAddr& answer) {
  NodeAddr heard{.id = answer.id};
  for (const TransportAddr& addr : answer.addrs) {
    // Only IP addresses may come in here, as `std::get` throws on another kind. Decoding an answer
    // yields no others.
    heard.addrs.insert(std::get<SocketAddr>(addr).on_interface(interface.index));
  }
  return heard;
}

class Mdns final : public HintSource {
 public:
  Mdns(NodeId id, std::vector<SocketAddr> bound, std::vector<Group> groups, InterfaceWatch watch)
      : id_(std::move(id)),
        bound_(std::move(bound)),
        groups_(std::move(groups)),
        watch_(std::move(watch)) {
    // All members must be set by now, as this already joins the groups and sends the first
    // announcements.
    follow_interfaces();
  }

  void ask(const NodeId& id) override {
    const std::string question = encode_question(id);
    for (const Interface& interface : interfaces_) {
      for (const Group& group : groups_) group.send(interface, question);
    }
  }

  std::vector<os::FdRef> fds() const override {
    std::vector<os::FdRef> fds{watch_.fd()};
    for (const Group& group : groups_) fds.push_back(group.fd());
    return fds;
  }

  std::vector<NodeAddr> receive() override {
    // Comes before the reads, so that messages are matched against the current interfaces.
    if (watch_.changed()) follow_interfaces();
    std::vector<NodeAddr> heard;
    std::array<char, longest_message> buffer;
    for (const Group& group : groups_) {
      for (int reads = 0; reads < most_reads_at_once; ++reads) {
        const auto arrived = group.receive(buffer);
        if (!arrived) break;
        hear(group, *arrived, heard);
      }
    }
    return heard;
  }

 private:
  // Rebuilds everything that depends on the interfaces. The order matters: `announce` reads
  // `reachable_`, and the groups join what is in `interfaces_`, so both must be filled before the
  // last loop.
  void follow_interfaces() {
    const std::vector<Interface> all = list_interfaces();
    reachable_.clear();
    for (const SocketAddr& bound : bound_) {
      for (const SocketAddr& addr : reachable_addrs(bound, all)) reachable_.insert(addr);
    }
    interfaces_.clear();
    for (const Interface& interface : all) {
      // Loopback is followed in any case, so that processes of one machine can meet. The first
      // bound address speaks for all of them here, and there must be one.
      if (interface.is_loopback || (interface.has_multicast && bound_.front().is_any())) {
        interfaces_.push_back(interface);
      }
    }
    for (Group& group : groups_) {
      group.join(interfaces_);
      for (const Interface& interface : interfaces_) announce(group, interface);
    }
  }

  void hear(const Group& group, const Datagrams& arrived, std::vector<NodeAddr>& heard) {
    for (const Interface& interface : interfaces_) {
      // What arrives on an interface that we do not follow is dropped before it is decoded.
      if (interface.index != arrived.interface) continue;
      const MdnsMessage message = decode_mdns(arrived.bytes);
      // One message gets at most one answer, however often it repeats the question.
      if (std::count(message.questions.begin(), message.questions.end(), id_) > 0) {
        announce(group, interface);
      }
      for (const NodeAddr& answer : message.answers)
        heard.push_back(as_heard_on(interface, answer));
    }
  }

  // Each link is told the addresses that we have on it. This machine is told those of our record,
  // which it may pass on to others.
  void announce(const Group& group, const Interface& interface) {
    const NodeAddr addr{id_, interface.is_loopback ? reachable_ : addrs_on(interface)};
    // An empty record is ruled out first, so that it uses up none of the answers allowed in this
    // second.
    if (!addr.addrs.empty() && may_answer()) group.send(interface, encode_answer(addr));
  }

  // Link-local ones only if there are no others.
  std::set<TransportAddr> addrs_on(const Interface& interface) const {
    std::set<TransportAddr> addrs;
    std::set<TransportAddr> link_local;
    for (const SocketAddr& bound : bound_) {
      for (const SocketAddr& addr : reachable_addrs(bound, {interface})) addrs.insert(addr);
      for (const SocketAddr& addr : interface.addrs) {
        if (!addr.is_link_local() || bound.family() != IpFamily::v6) continue;
        // Our interface index means nothing to the receiver, so it is cleared here, and the
        // receiver puts in its own in `as_heard_on`. The port is that of the bound socket.
        link_local.insert(addr.on_interface(0).with_port(bound.port()));
      }
    }
    return addrs.empty() ? link_local : addrs;
  }

  // Counts over all groups and interfaces together, announcements included. A new second starts
  // with the first call after the last one ended, not by the clock. In each, the 100th call still
  // passes and the 101st does not.
  bool may_answer() {
    if (second_ends_.passed()) {
      second_ends_ = std::chrono::seconds(1);
      answers_this_second_ = 0;
    }
    return ++answers_this_second_ <= most_answers_a_second;
  }

  const NodeId id_;
  const std::vector<SocketAddr> bound_;
  std::vector<Group> groups_;
  const InterfaceWatch watch_;
  std::vector<Interface> interfaces_;
  // What loopback is told; `follow_interfaces` recomputes it.
  std::set<TransportAddr> reachable_;
  os::Deadline second_ends_ = os::Instant{};
  int answers_this_second_ = 0;
};

}  // namespace

Result<std::unique_ptr<HintSource>> start_mdns(const NodeId& id,
                                               const std::vector<SocketAddr>& bound) {
  std::vector<Group> groups;
  // If the group of any one family cannot be opened, the whole start fails with that error.
  for (const SocketAddr& addr : bound) groups.push_back(KIV_TRY(Group::open(addr.family())));
  return std::make_unique<Mdns>(id, bound, std::move(groups), KIV_TRY(InterfaceWatch::create()));
}

}  // namespace kiv::transport
