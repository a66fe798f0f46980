#include "link/transport/quic/session.h"

#include <algorithm>
#include <limits>

#include "base/crypto/random.h"
#include "base/text/utf8.h"
#include "link/transport/quic/burst.h"
#include "link/transport/quic/parameters.h"

namespace kiv::transport {
namespace {

using Cause = Closure::Cause;

// How long a connection without users waits for the peer to take more of what they wrote.
constexpr std::chrono::seconds linger{30};
// The DATAGRAM frames that carry offers, the one that carries relay addresses, and the one that
// checks a path; those of users' probes are numbered from 1.
constexpr std::uint64_t offer_id = 0;
constexpr std::uint64_t notice_id = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t check_id = notice_id - 1;
// It must fit into one packet.
constexpr std::size_t longest_reason = 256;
// A relayed connection offers the peer to punch this often, this many times in a round.
constexpr std::chrono::seconds offer_gap{1};
constexpr int offers = 10;
// A DATAGRAM frame that congestion held back is tried again after this.
constexpr std::chrono::milliseconds datagram_held_back{50};
// Then it waits this long for another round: a router on the way may behave otherwise by then.
constexpr std::chrono::minutes punch_again{5};
// A move to a punched path that has not been proved by then may be tried again.
constexpr std::chrono::seconds migration_patience{2};
// A punched path that answers nothing for this long after something was sent that wants an answer
// is given up for the relayed one that it replaced.
constexpr std::chrono::seconds path_silence{3};

// It borrows the route.
ngtcp2_path to_path(const Route& route) {
  const auto borrow = [](const os::SocketAddr& addr) {
    return ngtcp2_addr{const_cast<sockaddr*>(addr.data()), addr.size()};
  };
  return {borrow(route.local), borrow(route.remote), route.path};
}

Route to_route(const ngtcp2_path& path) {
  return {static_cast<DatagramPath*>(path.user_data), *os::SocketAddr::from_system(path.local.addr),
          *os::SocketAddr::from_system(path.remote.addr)};
}

std::string alert_name(std::uint64_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? name : fmt::format("alert {}", alert);
}

Closure closure_from_peer(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn, &error);
  const std::uint64_t code = error.error_code;
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return {Cause::closed_by_peer, code,
            std::string(ByteView(error.reason, error.reasonlen).chars())};
  }
  const bool is_alert = code >> 8 == NGTCP2_CRYPTO_ERROR >> 8;
  const std::string why = is_alert ? alert_name(code & 0xff) : fmt::format("error {}", code);
  return {.cause = Cause::failed, .reason = "aborted by peer: " + why};
}

// Whether ngtcp2 has left the packet open for more.
bool is_unfinished(ngtcp2_ssize result) {
  return result == NGTCP2_ERR_WRITE_MORE || result == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
         result == NGTCP2_ERR_STREAM_SHUT_WR || result == NGTCP2_ERR_STREAM_NOT_FOUND;
}

}  // namespace

// ngtcp2's calls back to the session.
struct Session::Callbacks {
  using Id = StreamTable::Id;

  static Session& self(void* session) { return *static_cast<Session*>(session); }

  static int opened(ngtcp2_conn*, Id id, void* session) {
    self(session).streams_->on_open(id);
    return 0;
  }

  static int received(ngtcp2_conn*, std::uint32_t flags, Id id, std::uint64_t,
                      const std::uint8_t* bytes, std::size_t size, void* session, void*) {
    const bool last = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    self(session).streams_->on_data(id, ByteView(bytes, size).chars(), last);
    return 0;
  }

  static int acknowledged(ngtcp2_conn*, Id id, std::uint64_t, std::uint64_t count, void* session,
                          void*) {
    self(session).streams_->on_acknowledged(id, count);
    self(session).handoff_->answered(os::now());
    if (self(session).linger_ends_) self(session).linger_ends_ = linger;
    return 0;
  }

  static int reset(ngtcp2_conn*, Id id, std::uint64_t, std::uint64_t, void* session, void*) {
    self(session).streams_->on_reset(id);
    return 0;
  }

  static int closed(ngtcp2_conn*, std::uint32_t, Id id, std::uint64_t, void* session, void*) {
    self(session).streams_->on_close(id);
    return 0;
  }

  static int allowed(ngtcp2_conn*, std::uint64_t total, void* session) {
    self(session).handoff_->allow_streams(total);
    return 0;
  }

  static int new_id(ngtcp2_conn*, ngtcp2_cid* id, std::uint8_t* reset_token, std::size_t,
                    void* session) {
    *id = new_connection_id(self(session).key_);
    crypto::fill_random(reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static int datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* bytes, std::size_t size,
                      void* session) {
    self(session).take_datagram(ByteView(bytes, size).chars());
    return 0;
  }

  static int acked_datagram(ngtcp2_conn*, std::uint64_t id, void* session) {
    self(session).handoff_->answered(os::now());
    if (id == notice_id) {
      self(session).notice_due_ = false;
    } else if (id != offer_id && id != check_id) {
      self(session).handoff_->heard_back(id);
    }
    return 0;
  }

  static int lost_datagram(ngtcp2_conn*, std::uint64_t id, void* session) {
    if (id == notice_id) {
      self(session).notice_due_ = true;
    } else if (id != offer_id && id != check_id) {
      self(session).probe_due_ = std::max(self(session).probe_due_, id);
    }
    return 0;
  }

  static ngtcp2_callbacks all() {
    ngtcp2_callbacks callbacks = crypto_callbacks();
    callbacks.stream_open = opened;
    callbacks.recv_stream_data = received;
    callbacks.acked_stream_data_offset = acknowledged;
    callbacks.stream_reset = reset;
    callbacks.stream_close = closed;
    callbacks.extend_max_local_streams_bidi = allowed;
    callbacks.get_new_connection_id = new_id;
    callbacks.recv_datagram = datagram;
    callbacks.ack_datagram = acked_datagram;
    callbacks.lost_datagram = lost_datagram;
    return callbacks;
  }
};

Result<std::shared_ptr<Session>> Session::dial(SessionContext& context, const Route& route,
                                               const Peer& expected) {
  auto session = std::make_shared<Session>(context, Side::dialer, random_routing_key(), route);
  session->expected_key_ = expected.key;
  KIV_TRY(session->start(new_connection_id(random_routing_key()), quic_parameters(context.config),
                         {expected.alpn}));
  return session;
}

Result<std::shared_ptr<Session>> Session::answer(SessionContext& context, const Route& route,
                                                 RoutingKey key, std::string_view packet) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, ByteView(packet).data(), packet.size()) != 0 ||
      header.version != NGTCP2_PROTO_VER_V1) {
    return fail("no first packet");
  }
  auto session = std::make_shared<Session>(context, Side::acceptor, key, route);
  ngtcp2_transport_params parameters = quic_parameters(context.config);
  parameters.original_dcid = header.dcid;
  KIV_TRY(session->start(header.scid, parameters, context.alpns));
  return session;
}

Session::Session(SessionContext& context, Side side, RoutingKey key, const Route& route)
    : context_(context),
      side_(side),
      key_(key),
      route_(route),
      handoff_(std::make_shared<Handoff>([queue = context.requests, key] { queue->post(key); },
                                         [queue = context.requests] { queue->help(); })) {
  handoff_->set_remote(route.path->addr_of(route));
}

// Nobody is left waiting, even if a fault has ended the loop.
Session::~Session() { end({}); }

Result<> Session::start(const ngtcp2_cid& peer_id, const ngtcp2_transport_params& parameters,
                        const std::vector<std::string>& alpns) {
  const ngtcp2_cid own_id = new_connection_id(key_);
  const ngtcp2_path path = to_path(route_);
  const ngtcp2_callbacks callbacks = Callbacks::all();
  const ngtcp2_settings settings = quic_settings(side_);
  const auto create =
      side_ == Side::dialer ? ngtcp2_conn_client_new_versioned : ngtcp2_conn_server_new_versioned;
  ngtcp2_conn* conn = nullptr;
  const int status = create(&conn, &peer_id, &own_id, &path, NGTCP2_PROTO_VER_V1,
                            NGTCP2_CALLBACKS_VERSION, &callbacks, NGTCP2_SETTINGS_VERSION,
                            &settings, NGTCP2_TRANSPORT_PARAMS_VERSION, &parameters, nullptr, this);
  if (status != 0) return fail("QUIC: {}", ngtcp2_strerror(status));
  conn_.reset(conn);
  streams_.emplace(conn, *handoff_);
  tls_ = KIV_TRY(TlsSession::create(context_.key, side_, alpns, conn));
  return {};
}

void Session::receive(Route route, std::string_view packet) {
  if (phase_ == Phase::ended) return;
  // A dialer sends from whichever address the system picks, and that may change.
  if (side_ == Side::dialer && route.path == route_.path) route.local = route_.local;
  const ngtcp2_path path = to_path(route);
  const os::Instant now = os::now();
  const int status = ngtcp2_conn_read_pkt(conn_.get(), &path, nullptr, ByteView(packet).data(),
                                          packet.size(), to_stamp(now));
  due_ = {};
  if (status != 0) {
    end_for(status);
    return;
  }
  if (route == route_) note_heard();
  if (phase_ == Phase::handshaking && ngtcp2_conn_get_handshake_completed(conn_.get())) {
    check_peer();
  }
}

// A dialer has yet to send its own key, so one that refuses here stays unknown.
void Session::check_peer() {
  auto peer = tls_->peer();
  if (!peer) return refuse(GNUTLS_A_BAD_CERTIFICATE, peer.error().text);
  if (side_ == Side::dialer && peer->key != expected_key_) {
    return refuse(GNUTLS_A_BAD_CERTIFICATE, "the peer's key is not the node id that was dialed");
  }
  if (peer->alpn.empty()) {
    lacks_protocol_ = true;
    return refuse(GNUTLS_A_NO_APPLICATION_PROTOCOL, "the peer does not speak the protocol (alpn)");
  }
  peer->dialed_here = side_ == Side::dialer;
  handoff_->set_peer(*std::move(peer));
  ngtcp2_conn_set_keep_alive_timeout(conn_.get(), context_.config.keep_alive.count());
  // Not before: an acceptor's first window is set only during the handshake.
  ngtcp2_conn_extend_max_offset(conn_.get(), connection_window_rest());
  phase_ = Phase::established;
  start_punch();
  // Only a dialer can move to the relay, so only an acceptor needs to say where it is.
  const ngtcp2_transport_params* parameters = ngtcp2_conn_get_remote_transport_params(conn_.get());
  notice_due_ = side_ == Side::acceptor && !is_relayed() && !context_.relays.empty() &&
                parameters != nullptr && parameters->max_datagram_frame_size != 0;
}

std::optional<NodeAddr> Session::relayed_peer() const {
  if (phase_ != Phase::established) return std::nullopt;
  const std::optional<Route> relayed = is_relayed() ? route_ : relayed_route_;
  if (!relayed) return std::nullopt;
  return NodeAddr{.id = handoff_->peer().key.node_id(),
                  .addrs = {relayed->path->addr_of(*relayed)}};
}

bool Session::is_relayed() const {
  return std::holds_alternative<RelayUrl>(route_.path->addr_of(route_));
}

void Session::start_punch() {
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (!context_.traversal || !is_relayed() || peer == nullptr ||
      peer->max_datagram_frame_size == 0) {
    return;
  }
  punch_secret_ = crypto::random_bytes<16>();
  context_.traversal->expect(key_, punch_secret_);
  if (early_offer_) context_.traversal->punch(key_, *std::exchange(early_offer_, std::nullopt));
  punching_ = true;
}

// The offer goes unreliably, so it is repeated.
void Session::offer_punch(os::Instant now) {
  if (!punching_ || next_offer_ > now) return;
  if (!is_relayed()) {
    punching_ = false;
    return;
  }
  if (offered_ == 0) context_.traversal->expect(key_, punch_secret_);
  const std::string offer =
      encode_offer({.secret = punch_secret_, .candidates = context_.traversal->candidates()});
  const DatagramWritten written = write_datagram(offer_id, offer, now);
  if (phase_ == Phase::ended) return;
  if (written != DatagramWritten::taken) {
    // Not sent: then not again at once, which would keep the loop busy. An offer that is too long
    // for the peer, which is all that a kept connection can refuse, stays too long.
    if (written == DatagramWritten::refused) punching_ = false;
    next_offer_ = now + datagram_held_back;
    return;
  }
  offered_ = (offered_ + 1) % offers;
  next_offer_ = now + (offered_ == 0 ? punch_again : offer_gap);
}

// An empty DATAGRAM frame, which the peer acknowledges and otherwise ignores.
void Session::send_probe(os::Instant now) {
  if (probe_due_ == 0 || next_probe_ > now) return;
  const DatagramWritten written = write_datagram(probe_due_, "", now);
  if (written == DatagramWritten::held_back) {
    // What went unanswered fills the congestion window, and the retransmission timer has backed
    // off for as long as the peer has been silent: the probe would wait for that timer, which an
    // outage of a minute puts a minute away. Its users are told no at once, and may dial anew.
    if (unanswered_since_ && now >= *unanswered_since_ + doubt_after_) {
      handoff_->cannot_ask(std::exchange(probe_due_, 0));
      return;
    }
    next_probe_ = now + datagram_held_back;
    return;
  }
  // A peer that takes no DATAGRAM frames cannot be asked, and its users wait out their deadline.
  probe_due_ = 0;
}

Session::DatagramWritten Session::write_datagram(std::uint64_t id, std::string_view bytes,
                                                 os::Instant now) {
  ByteArray<Burst::max_packet> room;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  const ngtcp2_vec data{const_cast<std::uint8_t*>(ByteView(bytes).data()), bytes.size()};
  // ngtcp2 takes no empty piece of data, but no pieces at all.
  const std::size_t pieces = bytes.empty() ? 0 : 1;
  // A packet may go out full of other frames and without the datagram, which then goes in the
  // next one. Left for a later round, it would trail the stream data of the packets in between.
  while (true) {
    int accepted = 0;
    const ngtcp2_ssize size =
        ngtcp2_conn_writev_datagram(conn_.get(), &storage.path, nullptr, room.data(), room.size(),
                                    &accepted, 0, id, &data, pieces, to_stamp(now));
    if (size < 0 && ngtcp2_err_is_fatal(static_cast<int>(size))) {
      end_for(static_cast<int>(size));
      return DatagramWritten::refused;
    }
    if (size > 0) {
      const Route route = to_route(storage.path);
      route.path->send(route, ByteView(room.data(), size).chars(), size);
    }
    if (accepted != 0) return DatagramWritten::taken;
    if (size <= 0) return size < 0 ? DatagramWritten::refused : DatagramWritten::held_back;
  }
}

// Sent until the peer acknowledges it, as a probe is; one that the peer cannot take is not.
void Session::send_relay_notice(os::Instant now) {
  if (!notice_due_ || next_notice_ > now) return;
  std::vector<RelayUrl> relays;
  for (const auto& relay : context_.relays) {
    for (TransportAddr& addr : relay->addrs()) {
      if (auto* url = std::get_if<RelayUrl>(&addr)) relays.push_back(std::move(*url));
    }
  }
  const DatagramWritten written = write_datagram(notice_id, encode_relay_notice(relays), now);
  if (written == DatagramWritten::held_back) {
    next_notice_ = now + datagram_held_back;
    return;
  }
  // Taken: lost, it is due again.
  notice_due_ = false;
}

void Session::take_datagram(std::string_view bytes) {
  if (auto relays = decode_relay_notice(bytes)) {
    // A way back beside the direct path, for the end that can move; one that it has is kept.
    if (side_ != Side::dialer || is_relayed() || relayed_route_) return;
    for (const RelayUrl& url : *relays) {
      for (const auto& relay : context_.relays) {
        if (const auto route = relay->route_to(url)) {
          fall_back_to(*route);
          return;
        }
      }
    }
    return;
  }
  if (!context_.traversal) return;
  auto offer = decode_offer(bytes);
  if (!offer) return;
  // It can come in the packet that ends the handshake.
  if (phase_ == Phase::handshaking) {
    early_offer_ = std::move(offer);
  } else if (phase_ == Phase::established) {
    context_.traversal->punch(key_, *offer);
  }
}

void Session::punched(const Route& route) {
  if (side_ != Side::dialer || phase_ != Phase::established || !is_relayed()) return;
  const os::Instant now = os::now();
  if (migration_began_ && now < *migration_began_ + migration_patience) return;
  const ngtcp2_path path = to_path(route);
  if (ngtcp2_conn_initiate_migration(conn_.get(), &path, to_stamp(now)) != 0) return;
  migration_began_ = now;
  due_ = {};
}

// Sent once, as an offer is: unanswered, it is what moves the connection.
void Session::send_path_check(os::Instant now) {
  if (!path_check_due_) return;
  const DatagramWritten written = write_datagram(check_id, "", now);
  if (written == DatagramWritten::held_back) return;
  path_check_due_ = false;
  // Refused by a peer that takes no DATAGRAM frames: then the keep-alive asks in its time.
}

void Session::check_path(const Route& silent) {
  if (side_ != Side::dialer || phase_ != Phase::established || !relayed_route_ || is_relayed() ||
      silent.path != route_.path || silent.remote != route_.remote) {
    return;
  }
  path_check_due_ = true;
  due_ = {};
}

bool Session::take_silence() {
  if (phase_ != Phase::established || !unanswered_since_ || silence_told_ || is_relayed() ||
      os::now() < *unanswered_since_ + path_silence) {
    return false;
  }
  silence_told_ = true;
  return true;
}

void Session::note_heard() {
  unanswered_since_.reset();
  silence_told_ = false;
  relay_told_ = false;
  handoff_->set_owed(std::nullopt);
}

void Session::note_answers(os::Instant now) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  if (stat.bytes_in_flight == 0) {
    note_heard();
  } else if (!unanswered_since_) {
    unanswered_since_ = now;
    // Three probe timeouts: a packet lost at the end of what was sent, and the probe after it.
    const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_.get()));
    doubt_after_ = std::max<os::Duration>(in_doubt_after, 3 * pto);
    handoff_->set_owed(Handoff::Owed{now, doubt_after_});
  }
}

// The relay server may have lost this end's allocation, or the peer's: this end's path has its
// server asked at once, rather than at its next refresh.
void Session::tell_relay_of_silence(os::Instant now) {
  if (relay_told_ || !unanswered_since_ || !is_relayed() ||
      now < *unanswered_since_ + doubt_after_) {
    return;
  }
  relay_told_ = true;
  route_.path->went_unanswered(route_);
}

// The direct path may be one that a punch opened, or one that the dial reached at once while the
// peer named its relay. Only a dialer can move. An acceptor's sends wait for the dialer to miss
// its answers: on this connection, on another one between the two that the acceptor's silence has
// the dialer check (`check_path`), and at the latest at the dialer's next keep-alive.
void Session::watch_punched_path(os::Instant now) {
  if (side_ != Side::dialer || !relayed_route_ || is_relayed() || !unanswered_since_) return;
  if (now < *unanswered_since_ + path_silence) return;
  // Whatever comes of it, not again at once.
  unanswered_since_ = now;
  const ngtcp2_path path = to_path(*relayed_route_);
  if (ngtcp2_conn_initiate_immediate_migration(conn_.get(), &path, to_stamp(now)) != 0) return;
  // The next round of punching may find the way open again.
  punching_ = context_.traversal != nullptr;
  offered_ = 0;
  next_offer_ = now + punch_again;
}

void Session::serve_requests() {
  if (phase_ != Phase::established) return;
  Handoff::Requests requests = handoff_->take_requests();
  for (Pipes& pipes : requests.opened) streams_->open(std::move(pipes));
  streams_->stir(requests.stirred);
  if (requests.probe != 0) probe_due_ = requests.probe;
  due_ = {};
  if (requests.released) {
    streams_->refuse_unaccepted();
    linger_ends_ = linger;
  }
  if (requests.close) {
    flush();
    close(*requests.close);
  }
}

void Session::flush() {
  const os::Instant now = os::now();
  if (phase_ != Phase::ended) run_timers(now);
  if (phase_ == Phase::ended) return;
  streams_->tend();
  offer_punch(now);
  if (phase_ == Phase::ended) return;
  send_probe(now);
  if (phase_ == Phase::ended) return;
  send_relay_notice(now);
  if (phase_ == Phase::ended) return;
  send_path_check(now);
  if (phase_ == Phase::ended) return;
  note_answers(now);
  tell_relay_of_silence(now);
  watch_punched_path(now);
  const bool has_more = send_packets(now);
  if (phase_ == Phase::ended) return;
  follow_peer();

  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  due_ = has_more ? now : os::Instant(os::Duration(std::min(expiry, to_stamp(os::Instant::max()))));
  if (punching_) due_ = std::min(due_, next_offer_);
  if (probe_due_ != 0) due_ = std::min(due_, next_probe_);
  if (notice_due_) due_ = std::min(due_, next_notice_);
  if (path_check_due_) due_ = std::min(due_, now + datagram_held_back);
  for (const os::Duration wait : {os::Duration(path_silence), doubt_after_}) {
    if (unanswered_since_ && *unanswered_since_ + wait > now) {
      due_ = std::min(due_, *unanswered_since_ + wait);
    }
  }
  if (!linger_ends_) return;
  due_ = std::min(due_, linger_ends_->at());
  if (linger_ends_->passed() || streams_->all_delivered()) close({});
}

void Session::run_timers(os::Instant now) {
  if (ngtcp2_conn_get_expiry(conn_.get()) > to_stamp(now)) return;
  const int status = ngtcp2_conn_handle_expiry(conn_.get(), to_stamp(now));
  if (status != 0) end_for(status);
}

void Session::follow_peer() {
  const Route current = to_route(*ngtcp2_conn_get_path(conn_.get()));
  if (current == route_) return;
  if (is_relayed()) relayed_route_ = route_;
  route_ = current;
  handoff_->set_remote(route_.path->addr_of(route_));
}

bool Session::send_packets(os::Instant now) {
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_.get());
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  Burst burst;
  ngtcp2_ssize size = 0;
  do {
    size = write_packet(burst.room(), storage.path, now);
    if (size > 0) burst.add(to_route(storage.path), size);
  } while (size > 0 && burst.has_room() && burst.size() < quantum);
  burst.send();

  if (size < 0) {
    end_for(static_cast<int>(size));
  } else if (phase_ == Phase::established) {
    // Pacing by the round trip that is only guessed at first would hold the handshake up.
    ngtcp2_conn_update_pkt_tx_time(conn_.get(), to_stamp(now));
  }
  return size > 0;
}

// The packet's size, 0 when nothing can be sent now, or an error.
ngtcp2_ssize Session::write_packet(std::span<std::uint8_t> room, ngtcp2_path& path,
                                   os::Instant now) {
  while (true) {
    const StreamTable::Piece piece = streams_->next_piece();
    std::uint32_t flags = piece.id < 0 ? 0 : NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (piece.last) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize result = ngtcp2_conn_write_stream(
        conn_.get(), &path, nullptr, room.data(), room.size(), &taken, flags, piece.id,
        ByteView(piece.bytes).data(), piece.bytes.size(), to_stamp(now));
    streams_->settle(piece, result, taken);
    if (!is_unfinished(result)) return result;
  }
}

void Session::close(const Closure& closure) {
  if (phase_ == Phase::ended) return;
  const ByteView reason = text::first_bytes(closure.reason, longest_reason);
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(
      &error, std::min<std::uint64_t>(closure.code, NGTCP2_MAX_VARINT), reason.data(),
      reason.size());
  send_close(error);
  end(closure);
}

void Session::end_for(int library_error) {
  switch (library_error) {
    case NGTCP2_ERR_DRAINING: return end(closure_from_peer(conn_.get()));
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT: return end({Cause::timed_out});
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
      return refuse(alert, "the handshake failed: " + alert_name(alert));
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION: break;  // The peer is not to be told.
    default: {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, library_error, nullptr, 0);
      send_close(error);
    }
  }
  end({.cause = Cause::failed, .reason = fmt::format("QUIC: {}", ngtcp2_strerror(library_error))});
}

void Session::refuse(std::uint8_t alert, std::string why) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
  send_close(error);
  end({.cause = Cause::failed, .reason = std::move(why)});
}

void Session::send_close(const ngtcp2_connection_close_error& error) {
  ByteArray<NGTCP2_MAX_UDP_PAYLOAD_SIZE> room;
  const ngtcp2_ssize size = ngtcp2_conn_write_connection_close(
      conn_.get(), nullptr, nullptr, room.data(), room.size(), &error, to_stamp(os::now()));
  if (size <= 0) return;
  const std::string_view packet = ByteView(room.data(), size).chars();
  route_.path->send(route_, packet, packet.size());
  if (phase_ == Phase::established) context_.farewells.remember(key_, route_, packet);
}

void Session::end(const Closure& closure) {
  if (std::exchange(phase_, Phase::ended) == Phase::ended) return;
  const Error error = closure.error();
  for (const Pipes& pipes : handoff_->begin_ending(closure)) fail_pipes(pipes, error);
  due_ = {};
  handoff_->set_owed(std::nullopt);
  conn_.reset();
  if (streams_) streams_->fail_all(error);
  handoff_->finish_ending();
}

}  // namespace kiv::transport
