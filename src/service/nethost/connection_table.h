// The connections that the node has admitted, and the thread that looks after them. It takes in
// the streams that peers open, clears away what has closed, and itself closes a connection
//
// - whose peer has since been revoked from every subnet that it proved, or
// - that has long been unused while there is a newer one to the same peer.
//
// Of several connections to one peer, the newest is the one that counts: a peer that has restarted
// dials anew, while nothing may tell this node that its old connection is dead. Two nodes that dial
// each other at once may each register the two connections in either order, so of two such, both
// ends count the one that the node with the lower key dialed, unless its peer has left it
// unanswered: then the other was dialed for want of it, as when a relay server restarts.
//
// A peer whose last connection ended while it was silent, as one does that an outage outlasts, is
// still a member and still silent: the table keeps it, with since when it has been, until the peer
// connects again or is no longer a member of any subnet in which it proved itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/home/home.h"
#include "core/trust/roster.h"
#include "link/transport/connection.h"
#include "service/nethost/op_bound.h"
#include "service/nethost/pairhost/pairing_limits.h"
#include "service/nethost/presence_log.h"
#include "service/nethost/stream_table.h"

namespace kiv::nethost {

struct HostLimits {
  std::size_t ring_chunks = ring_chunks_from_env();
  os::Duration op_bound = default_op_bound;
  // How long a connection that has a newer one may lie unused.
  os::Duration superseded_grace = std::chrono::seconds(15);
  // Two connections to one peer, dialed from either end and registered this close together, were
  // dialed at once. A node that restarts takes longer than that to dial again.
  os::Duration crossed_dials = std::chrono::seconds(5);
  // How long the peer of a held connection may take to answer before it is dialed afresh.
  os::Duration held_patience = std::chrono::seconds(1);
  // A peer that answered within this span needs no asking again: no node restarts that fast.
  os::Duration answered_lately = std::chrono::milliseconds(50);
  // How often connections are looked over, while there are any.
  os::Duration review_period = std::chrono::seconds(2);
  PairingLimits pairing;
};

// The two ends of a stream from the node to itself.
struct LoopbackPair {
  StreamId outbound = 0;
  StreamId inbound = 0;
};

// For any number of threads.
class ConnectionTable {
 public:
  // While it lasts, the first connection to the peer that is registered stops its token. For one
  // thread.
  class ArrivalWatch {
   public:
    ArrivalWatch(ConnectionTable& table, NodeId remote);
    ArrivalWatch(const ArrivalWatch&) = delete;
    ~ArrivalWatch();

    std::stop_token token() const { return stop_.get_token(); }
    std::optional<ConnId> arrived() const;

   private:
    friend class ConnectionTable;
    ConnectionTable& table_;
    const NodeId remote_;
    std::stop_source stop_;
    std::optional<ConnId> arrived_;  // Guarded by the table's mutex.
  };

  // `streams` and `presence` must outlive it.
  static Result<std::unique_ptr<ConnectionTable>> start(Home home, NodeId self,
                                                        StreamTable& streams, PresenceLog& presence,
                                                        const HostLimits& limits);
  ConnectionTable(const ConnectionTable&) = delete;
  ~ConnectionTable();

  // Logs "connected", and later "disconnected". `subnets` are all in which the peer proved either
  // generation of the seed.
  ConnId register_conn(const transport::Connection& connection, std::set<std::string> subnets);
  // The node's connection to itself, which needs no network, never closes and is never announced.
  ConnId dial_loopback();

  // Fails with not_found, "no such conn 7" or, for one of the last to end, why it did; with why it
  // ended for one that has ended but is still held; or within the bound if the peer allows no more
  // streams.
  Result<StreamId> open_stream(ConnId id, ipc::StreamLifetime lifetime);
  LoopbackPair open_loopback_pair(ipc::StreamLifetime lifetime = ipc::StreamLifetime::durable);

  std::size_t conn_count() const;
  std::optional<NodeId> conn_remote(ConnId id) const;
  // Why a connection that is not held has gone, for one of the last to end; else "no such conn 7".
  std::string why_gone(ConnId id) const;
  // The connection to that node that counts, of those still open.
  std::optional<ConnId> open_conn_to(const NodeId& node) const;
  // The same, once its peer has answered within the patience. A peer that has restarted is silent
  // on its old connection until it dials anew, and nothing may have said so before.
  std::optional<ConnId> answering_conn_to(const NodeId& node) const;
  // The path of the connection that counts, for each peer, and the last path of each that the
  // table keeps silent without one.
  std::vector<transport::NodeAddr> peer_addrs() const;
  // Only the latter.
  std::vector<transport::NodeAddr> lost_peer_addrs() const;
  // Null for the loopback connection, and for one that has gone.
  json::Value conn_remote_addr_json(ConnId id) const;
  // For each peer, of the connection that counts: {"node": <hex>, "addr": <the record of the path
  // that it takes>}, and "unanswered_ms" while the peer has long left it unanswered. With a
  // deadline, each peer is first sent something that it must acknowledge, as one that sends
  // nothing would otherwise learn of a loss only at its next keep-alive: one that has not
  // acknowledged it by then is unanswered since it was sent, and one that has, answers. A peer
  // kept silent without a connection follows, with "connected": false and the last path.
  json::Array peer_paths_json(std::optional<os::Deadline> answer_by = std::nullopt) const;

 private:
  struct PeerConn {
    transport::Connection connection;
    NodeId remote;
    std::set<std::string> subnets;
    bool dialed_here = false;
    os::Instant registered = os::now();
    std::atomic<os::Instant> last_used = os::now();
  };
  using Peers = std::map<ConnId, std::shared_ptr<PeerConn>>;

  ConnectionTable(Home home, NodeId self, StreamTable& streams, PresenceLog& presence,
                  const HostLimits& limits, std::shared_ptr<transport::ReadyQueue> ready);

  // A peer whose last connection ended while it was silent.
  struct Lost {
    transport::NodeAddr path;  // The last that it took.
    std::set<std::string> subnets;
  };

  std::shared_ptr<PeerConn> find(ConnId id) const;
  Peers peers() const;
  // For each peer, the connection that counts among these.
  std::map<NodeId, ConnId> counting(const Peers& among) const;
  // Since when the peer has been silent, as its connections in `all` show and as was found
  // before, and kept; none once it has answered since. `asked` is when it was sent something,
  // on the connection that counts, that it has left unanswered.
  std::optional<os::Instant> note_silence(const Peers& all, const NodeId& remote,
                                          std::optional<os::Instant> asked) const;
  using SilentSince = std::map<NodeId, os::Instant>;
  // What is kept of the peer's silence, unless it has answered since `heard`: then nothing.
  SilentSince::iterator silence_kept(const NodeId& remote, os::Instant heard) const;
  bool is_loopback(ConnId id) const;
  void tend_until_stopped();
  void take_streams(ConnId id);
  void review();
  bool cut_off_if_revoked(ConnId id, const PeerConn& peer, const trust::RosterStore& roster);
  void close(ConnId id, const PeerConn& peer, std::string_view reason);
  void forget(ConnId id, const PeerConn& peer);
  void keep_if_silent(const PeerConn& peer, const std::optional<transport::Closure>& closure);
  bool keeps_lost() const;

  const Home home_;
  const NodeId self_;
  StreamTable& streams_;
  PresenceLog& presence_;
  const HostLimits limits_;
  const std::shared_ptr<transport::ReadyQueue> ready_;

  mutable std::mutex mutex_;  // Guards the seven below.
  ConnId next_id_ = 1;
  Peers peers_;
  std::optional<ConnId> loopback_;
  std::vector<ArrivalWatch*> watches_;
  std::map<ConnId, std::string> endings_;  // Why the last few connections ended.
  // Since when each peer that was found silent has been, by status or by a review.
  mutable SilentSince silent_since_;
  std::map<NodeId, Lost> lost_;

  bool forgot_any_ = false;  // Since the last review. The tending thread's own.
  os::Thread tender_;
};

}  // namespace kiv::nethost
