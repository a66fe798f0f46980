// One QUIC connection, from its first packet to its end. Only the packet loop touches it, or a
// thread in the loop's turn.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "link/transport/path/datagram_path.h"
#include "link/transport/quic/farewells.h"
#include "link/transport/quic/handoff.h"
#include "link/transport/quic/routing_key.h"
#include "link/transport/quic/stream_table.h"
#include "link/transport/quic/tls.h"
#include "link/transport/quic/traversal.h"
#include "link/transport/ready_queue.h"
#include "link/transport/transport_config.h"

namespace kiv::transport {

// What the sessions of one endpoint share.
struct SessionContext {
  TlsKey key;
  std::vector<std::string> alpns;
  TransportConfig config;
  // A session's routing key is posted here when its users want something of it.
  std::shared_ptr<ReadyQueue> requests;
  Farewells farewells;
  // None without relay servers, and so without reflexive addresses to offer.
  std::shared_ptr<Traversal> traversal;
  // The paths through relay servers: a connection reached directly names them to the peer, and
  // falls back to the peer's should its direct path die.
  Paths relays;
};

class Session {
 public:
  enum class Phase { handshaking, established, ended };

  // The handshake fails unless the other side proves `expected`. Nothing is sent before `flush`.
  static Result<std::shared_ptr<Session>> dial(SessionContext& context, const Route& route,
                                               const Peer& expected);
  // Fails unless the packet can open a connection. It is still to be received.
  static Result<std::shared_ptr<Session>> answer(SessionContext& context, const Route& route,
                                                 RoutingKey key, std::string_view packet);

  Session(SessionContext& context, Side side, RoutingKey key, const Route& route);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  RoutingKey key() const { return key_; }
  Side side() const { return side_; }
  Phase phase() const { return phase_; }
  // The handle for users: once, when it is established.
  Connection connection() const { return Connection(handoff_); }
  // Why it has ended.
  Closure closure() const { return *handoff_->closed(os::Instant{}); }
  // Whether the expected peer was reached, but lacks the protocol.
  bool lacks_protocol() const { return lacks_protocol_; }

  void receive(Route route, std::string_view packet);
  // Where a relay server carries the peer for this connection, carried it before a punch, or
  // would carry it by the peer's word.
  std::optional<NodeAddr> relayed_peer() const;
  bool is_relayed() const;
  const Route& route() const { return route_; }
  // Where a dialer takes the connection should its direct path fall silent.
  void fall_back_to(const Route& relayed) { relayed_route_ = relayed_route_.value_or(relayed); }
  // A probe of the peer's came by the route: a relayed connection that this end dialed moves
  // there, once the path is proved.
  void punched(const Route& route);
  // True once each time that the current direct path has owed the peer an answer for long. Every
  // connection to the peer along it may have lost its way.
  bool take_silence();
  // The peer, once the connection is established.
  NodeId peer_id() const { return handoff_->peer().key.node_id(); }
  // Another connection to the peer fell silent on that path: one that this end dialed along it, and
  // that could move, asks the peer for an answer, and so moves unless it has one in time.
  void check_path(const Route& silent);
  // Does what users have asked for.
  void serve_requests();
  // When to call `flush` at the latest.
  os::Instant due() const { return due_; }
  // Acts on its timers and sends what it can.
  void flush();
  // Tells the peer, and ends.
  void close(const Closure& closure);

 private:
  struct Callbacks;

  Result<> start(const ngtcp2_cid& peer_id, const ngtcp2_transport_params& parameters,
                 const std::vector<std::string>& alpns);
  void check_peer();
  void follow_peer();
  void start_punch();
  void offer_punch(os::Instant now);
  void send_probe(os::Instant now);
  enum class DatagramWritten { taken, held_back, refused };
  DatagramWritten write_datagram(std::uint64_t id, std::string_view bytes, os::Instant now);
  void take_datagram(std::string_view bytes);
  void send_relay_notice(os::Instant now);
  void send_path_check(os::Instant now);
  void note_heard();
  void note_answers(os::Instant now);
  void tell_relay_of_silence(os::Instant now);
  void watch_punched_path(os::Instant now);
  void run_timers(os::Instant now);
  // True if there may be more to send at once.
  bool send_packets(os::Instant now);
  ngtcp2_ssize write_packet(std::span<std::uint8_t> room, ngtcp2_path& path, os::Instant now);

  void end_for(int library_error);
  void refuse(std::uint8_t alert, std::string why);
  void send_close(const ngtcp2_connection_close_error& error);
  void end(const Closure& closure);

  SessionContext& context_;
  const Side side_;
  const RoutingKey key_;
  Route route_;
  std::optional<protocol::PublicKey> expected_key_;
  Phase phase_ = Phase::handshaking;
  bool lacks_protocol_ = false;
  os::Instant due_{};
  // While it is relayed, it offers the peer to punch: in rounds of offers, and when next.
  PunchSecret punch_secret_{};
  bool punching_ = false;
  int offered_ = 0;
  os::Instant next_offer_{};
  std::optional<os::Instant> migration_began_;
  // The relayed path that a punch replaced, or that the peer named: the way back should the direct
  // one fall silent.
  std::optional<Route> relayed_route_;
  // Since when the current path has said nothing while it owed an answer, and whether the loop
  // has been told of this silence.
  std::optional<os::Instant> unanswered_since_;
  bool silence_told_ = false;
  bool relay_told_ = false;  // Whether the relayed path has been told of this silence.
  // How long this silence may last before the path is in doubt, from the round trip when it began.
  os::Duration doubt_after_ = in_doubt_after;
  // Until an answer has been asked for on the current path.
  bool path_check_due_ = false;
  std::optional<PunchOffer> early_offer_;
  // Until the peer has acknowledged the relay addresses of this end, and when they go again.
  bool notice_due_ = false;
  os::Instant next_notice_{};
  // The probe that users wait to hear back on, until it is sent; and when it may be tried again.
  std::uint64_t probe_due_ = 0;
  os::Instant next_probe_{};
  // Set once the users have gone: when to stop waiting for the peer to take what they wrote.
  std::optional<os::Deadline> linger_ends_;

  const std::shared_ptr<Handoff> handoff_;
  std::optional<TlsSession> tls_;
  std::optional<StreamTable> streams_;
  std::unique_ptr<ngtcp2_conn, void (*)(ngtcp2_conn*)> conn_{nullptr, ngtcp2_conn_del};
};

}  // namespace kiv::transport
