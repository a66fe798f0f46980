// The daemon's side of the peer network. Other processes reach it through the broker (net_kinds.h).
//
// Threads
//
//   net-read      moves what arrives on any stream into its log; touches neither disk nor socket
//   net-tend      takes in the streams that peers open, and closes connections; reads the roster
//   net-accept    waits for incoming connections
//   net-admit     one for each of those, until it is admitted, paired with or turned away
//   net-dial      one for each background dial
//   pair-rotate   opens and closes the rendezvous listeners, each of which has a pair-meet thread
//   sub-writer-*  one for each subscriber
//
// Whatever else waits for a peer does so on its caller's thread, within HostLimits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/os/semaphore.h"
#include "core/protocol/identity.h"
#include "link/transport/endpoint.h"
#include "service/nethost/connection_table.h"
#include "service/nethost/membership_proof.h"
#include "service/nethost/pairhost/meet_rotation.h"
#include "service/nethost/pairhost/pairing_host.h"

namespace kiv::nethost {

struct NetStartArgs {
  transport::RelayChoice relay = transport::RelayChoice::preset();
  transport::BindScope scope = transport::BindScope::any;
  std::uint16_t port = 0;
  bool no_mdns = false;
  std::vector<os::SocketAddr> lookup_servers;
};

// For any number of threads. It starts with no endpoint, and the loopback connection works all the
// same: attaching to a local session must not depend on the network.
class NetHost : public std::enable_shared_from_this<NetHost> {
 public:
  // Of those that are connecting or proving. Further dials wait their turn.
  static constexpr std::size_t most_dials = 24;

  static Result<std::shared_ptr<NetHost>> start(const Home& home, protocol::Identity identity,
                                                const HostLimits& limits = {});
  NetHost(const NetHost&) = delete;
  ~NetHost();

  // Binds the endpoint and begins to accept peers and joiners. One thread calls it, until it has
  // succeeded.
  Result<> bind(const NetStartArgs& args);
  // Why the last bind failed, until one succeeds.
  std::optional<std::string> bind_failure() const;
  // Null until then.
  const transport::NetEndpoint* endpoint() const { return bound_ ? &*endpoint_ : nullptr; }
  // Whether the endpoint looks for nodes through the wide-area lookup too.
  bool has_wide_area_lookup() const { return wide_area_; }
  // This node's address record, or null.
  json::Value addr_json() const;
  // Ends every peer connection, so that peers need not wait to find out, and waits for the thread
  // that accepts them. One thread at a time calls it.
  void close();

  // Makes a fresh connection to a member of one of this node's subnets, and registers it. The wait
  // for its turn counts against the bound. Both kinds of dial need the endpoint.
  Result<ConnId> dial(const transport::NodeAddr& addr);
  // The same in the background, with the bound counted from its turn. The outcome is a presence
  // event, and goes into the memory of failed addresses.
  void submit_dial(const transport::NodeAddr& addr,
                   transport::Lookup lookup = transport::Lookup::when_stale);
  std::uint64_t active_dial_tasks() const { return active_dial_tasks_; }

  const Home& home() const { return home_; }
  const protocol::Identity& identity() const { return identity_; }
  const NodeId& node_id() const { return node_id_; }
  const HostLimits& limits() const { return limits_; }

  PresenceLog& presence() { return presence_; }
  StreamTable& streams() { return *streams_; }
  ConnectionTable& connections() { return *connections_; }

 private:
  NetHost(Home home, protocol::Identity identity, const HostLimits& limits);

  Result<> bind_endpoint(const NetStartArgs& args);
  void accept_until_closed();
  void admit(const transport::Connection& connection);
  Result<ConnId, DialError> connect(const transport::NodeAddr& addr, os::Deadline deadline,
                                    transport::Lookup lookup = transport::Lookup::when_stale);
  Result<ConnId, DialError> prove_and_register(const transport::Connection& connection,
                                               pairing::ProofRole role, os::Deadline deadline);
  void dial_in_background(const transport::NodeAddr& addr, transport::Lookup lookup);
  // On a relay path's thread, whenever a relay server lends an address or takes one back.
  void follow_own_relays();
  void report_dial_failure(const transport::NodeAddr& addr, const DialError& error);

  const Home home_;
  const protocol::Identity identity_;
  const NodeId node_id_;
  const HostLimits limits_;

  PresenceLog presence_;
  std::unique_ptr<StreamTable> streams_;
  std::unique_ptr<ConnectionTable> connections_;

  std::optional<transport::NetEndpoint> endpoint_;
  PairingHost pairing_host_{home_, identity_.public_key(), limits_.pairing.ceremony};
  std::optional<MeetRotation> meet_rotation_;
  std::atomic<bool> bound_ = false;
  std::atomic<bool> wide_area_ = false;
  mutable std::mutex bind_failure_mutex_;
  std::optional<std::string> bind_failure_;
  std::atomic<std::size_t> admitting_ = 0;
  os::Semaphore dial_gate_{most_dials};
  std::atomic<std::uint64_t> active_dial_tasks_ = 0;
  std::mutex lent_mutex_;
  std::set<std::string> lent_;  // What the relay servers last lent this node, while any did.
  bool lent_lost_ = false;      // Whether they have lent it nothing since.
  os::Thread acceptor_;
};

}  // namespace kiv::nethost
