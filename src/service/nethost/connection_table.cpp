#include "service/nethost/connection_table.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/os/heap.h"
#include "base/os/output.h"
#include "base/text/timefmt.h"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;

// The tending thread's other tokens are the ids of connections.
constexpr ConnId stop_token = 0;

// What a connection to a peer that is revoked is closed with, on both ends, and one that another
// connection to the same peer has taken the place of.
constexpr std::string_view revoked = "revoked";
constexpr std::string_view superseded = "superseded";

// Enough for the callers that still hold the id of one that has just ended.
constexpr std::size_t endings_kept = 32;

// A node that accepts a connection from one that proves no membership that it counts closes it
// without a word, once its own proofs are sent: the dialer has the connection for a moment. A node
// that stops closes its connections with the same silence, so the text names both.
constexpr auto dropped_at_once = 2s;

std::string ending_of(const transport::Closure& closure, bool dialed_here, os::Duration lasted) {
  using enum transport::Closure::Cause;
  if (closure.reason == revoked && closure.cause == closed_by_peer) {
    return "the node closed the connection: it has revoked this node from every subnet that they "
           "share";
  }
  if (closure.reason == revoked && closure.cause == closed_here) {
    return "this node closed the connection: the node was revoked from every subnet that they "
           "share";
  }
  const bool silent =
      closure.cause == closed_by_peer && closure.code == 0 && closure.reason.empty();
  if (silent && dialed_here && lasted < dropped_at_once) {
    return "the node closed the connection as soon as it was made: it does so when it does not "
           "count this node as a member of any subnet that they share (after revoking it, for "
           "instance), and when it stops";
  }
  if (silent) return "the node closed the connection without a reason, as it does when it stops";
  if (closure.reason == superseded) {
    return fmt::format("{} closed the connection, as another between the two took its place",
                       closure.cause == closed_here ? "this node" : "the node");
  }
  if (closure.cause == closed_here) return "this node closed the connection";
  return fmt::format("the connection has ended: {}", closure.error());
}

bool is_revoked(const trust::RosterStore& roster, const NodeId& peer,
                const std::set<std::string>& subnets) {
  const auto tombstoned = [&](const auto& subnet) { return roster.is_tombstoned(subnet, peer); };
  return !subnets.empty() && std::ranges::all_of(subnets, tombstoned);
}

}  // namespace

Result<std::unique_ptr<ConnectionTable>> ConnectionTable::start(Home home, NodeId self,
                                                                StreamTable& streams,
                                                                PresenceLog& presence,
                                                                const HostLimits& limits) {
  auto ready = KIV_TRY(transport::ReadyQueue::create());
  std::unique_ptr<ConnectionTable> table(new ConnectionTable(
      std::move(home), std::move(self), streams, presence, limits, std::move(ready)));
  table->tender_ =
      KIV_TRY(os::Thread::start("net-tend", [that = table.get()] { that->tend_until_stopped(); }));
  return table;
}

ConnectionTable::ConnectionTable(Home home, NodeId self, StreamTable& streams,
                                 PresenceLog& presence, const HostLimits& limits,
                                 std::shared_ptr<transport::ReadyQueue> ready)
    : home_(std::move(home)),
      self_(std::move(self)),
      streams_(streams),
      presence_(presence),
      limits_(limits),
      ready_(std::move(ready)) {}

ConnectionTable::~ConnectionTable() { ready_->post(stop_token); }

ConnId ConnectionTable::register_conn(const transport::Connection& connection,
                                      std::set<std::string> subnets) {
  const auto peer = std::make_shared<PeerConn>(connection, connection.remote_id(),
                                               std::move(subnets), connection.dialed_here());
  // Under the lock, so that the event comes before that of the connection's end.
  const std::lock_guard lock(mutex_);
  const ConnId id = next_id_++;
  peers_[id] = peer;
  // It has proved itself on this one: it answers.
  lost_.erase(peer->remote);
  silent_since_.erase(peer->remote);
  presence_.push({.kind = ipc::presence_kind::connected,
                  .conn_id = id,
                  .remote_id_hex = peer->remote.str(),
                  .remote_addr = json::to_value(conn_remote_addr(connection))});
  connection.notify(ready_, id);
  ready_->post(id);  // The tending thread may be asleep with no review due.
  for (ArrivalWatch* watch : watches_) {
    if (watch->remote_ != peer->remote || watch->arrived_) continue;
    watch->arrived_ = id;
    watch->stop_.request_stop();
  }
  return id;
}

ConnectionTable::ArrivalWatch::ArrivalWatch(ConnectionTable& table, NodeId remote)
    : table_(table), remote_(std::move(remote)) {
  const std::lock_guard lock(table_.mutex_);
  table_.watches_.push_back(this);
}

ConnectionTable::ArrivalWatch::~ArrivalWatch() {
  const std::lock_guard lock(table_.mutex_);
  std::erase(table_.watches_, this);
}

std::optional<ConnId> ConnectionTable::ArrivalWatch::arrived() const {
  const std::lock_guard lock(table_.mutex_);
  return arrived_;
}

ConnId ConnectionTable::dial_loopback() {
  const std::lock_guard lock(mutex_);
  if (!loopback_) loopback_ = next_id_++;
  return *loopback_;
}

Result<StreamId> ConnectionTable::open_stream(ConnId id, ipc::StreamLifetime lifetime) {
  if (is_loopback(id)) return open_loopback_pair(lifetime).outbound;
  const auto peer = find(id);
  if (!peer) return fail(ErrorKind::not_found, "{}", why_gone(id));
  peer->last_used = os::now();
  auto opened = peer->connection.open_bi(limits_.op_bound);
  // The peer may have ended it while the tending thread had yet to notice: say why, as after.
  if (!opened && opened.error().kind == ErrorKind::connection_aborted) {
    if (const auto closure = peer->connection.closed(0s)) {
      return fail(ErrorKind::connection_aborted, "{}",
                  ending_of(*closure, peer->dialed_here, os::now() - peer->registered));
    }
  }
  transport::Stream stream = KIV_TRY(blame_peer_for_overrun(std::move(opened), limits_.op_bound));
  const StreamId stream_id = streams_.register_stream(
      std::move(stream),
      {.conn_id = id, .remote = peer->remote, .initiated_locally = true, .lifetime = lifetime});
  // The connection may have been cleared away in between.
  if (!find(id)) streams_.remove_streams_of(id, why_gone(id));
  return stream_id;
}

LoopbackPair ConnectionTable::open_loopback_pair(ipc::StreamLifetime lifetime) {
  const ConnId id = dial_loopback();
  auto [near, far] = transport::loopback_pair();
  const StreamId inbound = streams_.register_stream(std::move(far), {id, self_});
  const StreamId outbound = streams_.register_stream(
      std::move(near),
      {.conn_id = id, .remote = self_, .initiated_locally = true, .lifetime = lifetime});
  return {.outbound = outbound, .inbound = inbound};
}

std::size_t ConnectionTable::conn_count() const {
  const std::lock_guard lock(mutex_);
  return peers_.size() + (loopback_ ? 1 : 0);
}

json::Array ConnectionTable::peer_paths_json(std::optional<os::Deadline> answer_by) const {
  const Peers all = peers();
  const std::map<NodeId, ConnId> shown = counting(all);
  const os::Instant asked_at = os::now();
  std::map<ConnId, transport::Connection::Asked> asked;
  if (answer_by) {
    for (const auto& [remote, id] : shown) asked[id] = all.at(id)->connection.ask_answer();
  }
  json::Array paths;
  for (const auto& [remote, id] : shown) {
    const transport::Connection& connection = all.at(id)->connection;
    json::Object path{{"node", remote.str()},
                      {"addr", json::to_value(conn_remote_addr(connection))}};
    if (answer_by && connection.answered(asked.at(id), *answer_by)) {
      const std::lock_guard lock(mutex_);
      silent_since_.erase(remote);
    } else if (const auto since =
                   note_silence(all, remote, answer_by ? std::optional(asked_at) : std::nullopt)) {
      path.set("unanswered_ms", os::to_ms(os::now() - *since));
    }
    paths.push_back(std::move(path));
  }
  const os::Instant now = os::now();
  const std::lock_guard lock(mutex_);
  for (const auto& [remote, lost] : lost_) {
    const auto since = silent_since_.find(remote);
    if (shown.contains(remote) || since == silent_since_.end()) continue;
    paths.push_back(json::Object{{"node", remote.str()},
                                 {"addr", json::to_value(lost.path)},
                                 {"connected", false},
                                 {"unanswered_ms", os::to_ms(now - since->second)}});
  }
  return paths;
}

// The connection that counts gives way to another to the same peer once it goes unanswered
// (`counting`), and that one has been asked nothing yet; the one that gave way is closed once it
// is unused. The peer's silence goes on all the same: it counts from the first thing that the peer
// left unanswered on any connection, as it was found then, unless the peer has answered on one
// since, as a peer that answers on the new connection and not on the old one does. What it left
// unanswered before that answer is no part of its silence: a connection that a relay server's
// restart cut off, and which has yet to be closed, owes since then.
std::optional<os::Instant> ConnectionTable::note_silence(const Peers& all, const NodeId& remote,
                                                         std::optional<os::Instant> asked) const {
  const os::Instant now = os::now();
  os::Instant heard{};
  for (const auto& [id, peer] : all) {
    if (peer->remote == remote) heard = std::max(heard, peer->connection.last_answered());
  }
  std::optional<os::Instant> found;
  const auto take = [&](os::Instant since) {
    if (since >= heard) found = std::min(found.value_or(since), since);
  };
  if (asked) take(*asked);
  for (const auto& [id, peer] : all) {
    if (peer->remote != remote) continue;
    if (const auto span = peer->connection.unanswered_for()) take(now - *span);
  }
  const std::lock_guard lock(mutex_);
  const auto kept = silence_kept(remote, heard);
  if (!found) return kept == silent_since_.end() ? std::nullopt : std::optional(kept->second);
  if (kept == silent_since_.end()) return silent_since_.emplace(remote, *found).first->second;
  kept->second = std::min(kept->second, *found);
  return kept->second;
}

// Under the lock.
ConnectionTable::SilentSince::iterator ConnectionTable::silence_kept(const NodeId& remote,
                                                                     os::Instant heard) const {
  const auto kept = silent_since_.find(remote);
  if (kept == silent_since_.end() || kept->second >= heard) return kept;
  silent_since_.erase(kept);
  return silent_since_.end();
}

std::vector<transport::NodeAddr> ConnectionTable::peer_addrs() const {
  const Peers all = peers();
  const std::map<NodeId, ConnId> shown = counting(all);
  std::vector<transport::NodeAddr> addrs;
  for (const auto& [remote, id] : shown) addrs.push_back(conn_remote_addr(all.at(id)->connection));
  const std::lock_guard lock(mutex_);
  for (const auto& [remote, lost] : lost_) {
    if (!shown.contains(remote)) addrs.push_back(lost.path);
  }
  return addrs;
}

std::vector<transport::NodeAddr> ConnectionTable::lost_peer_addrs() const {
  const std::lock_guard lock(mutex_);
  std::vector<transport::NodeAddr> addrs;
  for (const auto& [remote, lost] : lost_) addrs.push_back(lost.path);
  return addrs;
}

std::optional<ConnId> ConnectionTable::open_conn_to(const NodeId& node) const {
  Peers open = peers();
  std::erase_if(open, [&](const auto& entry) {
    return entry.second->remote != node || entry.second->connection.closed(std::chrono::seconds(0));
  });
  const auto chosen = counting(open);
  return chosen.empty() ? std::nullopt : std::optional(chosen.begin()->second);
}

std::map<NodeId, ConnId> ConnectionTable::counting(const Peers& among) const {
  std::map<NodeId, ConnId> chosen;
  for (const auto& [id, peer] : among) {
    const auto [at, first] = chosen.try_emplace(peer->remote, id);
    if (first) continue;
    const PeerConn& held = *among.at(at->second);
    // One that its peer has left unanswered was not dialed with the other, but before it.
    const bool crossed = held.dialed_here != peer->dialed_here &&
                         peer->registered - held.registered < limits_.crossed_dials &&
                         !held.connection.unanswered_for();
    const bool held_dialed_by_lower_key = held.dialed_here == (self_ < peer->remote);
    if (!crossed || !held_dialed_by_lower_key) at->second = id;
  }
  return chosen;
}

std::optional<ConnId> ConnectionTable::answering_conn_to(const NodeId& node) const {
  const auto id = open_conn_to(node);
  const auto peer = id ? find(*id) : nullptr;
  if (!peer) return std::nullopt;
  if (peer->connection.answered_within(limits_.answered_lately)) return id;
  const os::Deadline patience(limits_.held_patience);
  if (peer->connection.answers(patience)) return id;
  if (patience.passed()) {
    os::report("NET_CONN_SILENT:{}: conn {} did not answer within {}", node, *id,
               text::format_duration(limits_.held_patience));
  } else if (peer->connection.closed(std::chrono::seconds(0))) {
    os::report("NET_CONN_SILENT:{}: conn {} ended while it was asked", node, *id);
  } else {
    // What the peer left unanswered fills the window, and nothing more goes out until the
    // transport's backed-off timer fires.
    const auto unanswered = peer->connection.unanswered_for().value_or(os::Duration{});
    os::report(
        "NET_CONN_SILENT:{}: conn {} cannot be asked: the peer has left it unanswered for {}", node,
        *id, text::format_duration(std::chrono::duration_cast<std::chrono::seconds>(unanswered)));
  }
  return std::nullopt;
}

std::optional<NodeId> ConnectionTable::conn_remote(ConnId id) const {
  if (const auto peer = find(id)) return peer->remote;
  return is_loopback(id) ? std::optional(self_) : std::nullopt;
}

std::string ConnectionTable::why_gone(ConnId id) const {
  const std::lock_guard lock(mutex_);
  const auto ended = endings_.find(id);
  return ended != endings_.end() ? ended->second : fmt::format("no such conn {}", id);
}

json::Value ConnectionTable::conn_remote_addr_json(ConnId id) const {
  const auto peer = find(id);
  return peer ? json::to_value(conn_remote_addr(peer->connection)) : json::Value();
}

std::shared_ptr<ConnectionTable::PeerConn> ConnectionTable::find(ConnId id) const {
  const std::lock_guard lock(mutex_);
  const auto found = peers_.find(id);
  return found == peers_.end() ? nullptr : found->second;
}

ConnectionTable::Peers ConnectionTable::peers() const {
  const std::lock_guard lock(mutex_);
  return peers_;
}

bool ConnectionTable::is_loopback(ConnId id) const {
  const std::lock_guard lock(mutex_);
  return loopback_ == id;
}

void ConnectionTable::tend_until_stopped() {
  os::Deadline next_review = os::Deadline::never();
  while (true) {
    const auto tokens = ready_->take(next_review);
    if (tokens.contains(stop_token)) return;
    for (const ConnId id : tokens) take_streams(id);
    if (next_review.is_never()) next_review = limits_.review_period;
    if (!next_review.passed()) continue;
    // A review late, by when the transport has let go of them too.
    if (std::exchange(forgot_any_, false)) {
      presence_.compact();
      os::release_free_memory();
    }
    review();
    next_review = peers().empty() && !forgot_any_ && !keeps_lost() ? os::Deadline::never()
                                                                   : limits_.review_period;
  }
}

void ConnectionTable::take_streams(ConnId id) {
  const auto peer = find(id);
  if (!peer) return;
  std::vector<transport::Stream> taken;
  auto stream = peer->connection.accept_bi(0s);
  for (; stream; stream = peer->connection.accept_bi(0s)) taken.push_back(*std::move(stream));
  // Read after the last stream was taken: none of them gets past a revocation made before it came.
  if (!taken.empty() && cut_off_if_revoked(id, *peer, trust::RosterStore::load(home_))) return;
  for (transport::Stream& each : taken) {
    peer->last_used = os::now();
    streams_.register_stream(std::move(each), {id, peer->remote});
  }
  if (stream.error().kind != ErrorKind::timed_out) forget(id, *peer);
}

void ConnectionTable::review() {
  const auto roster = trust::RosterStore::load(home_);
  const std::set<ConnId> in_use = streams_.conns_in_use();
  const Peers all = peers();
  const std::map<NodeId, ConnId> counts = counting(all);

  for (const auto& [id, peer] : all) {
    if (cut_off_if_revoked(id, *peer, roster)) continue;
    if (in_use.contains(id)) peer->last_used = os::now();
    const bool unused = os::now() - peer->last_used.load() > limits_.superseded_grace;
    if (unused && id != counts.at(peer->remote)) close(id, *peer, superseded);
  }
  // So that a connection that ends between two status reads leaves its peer's silence known.
  for (const auto& [remote, id] : counts) note_silence(all, remote, std::nullopt);
  const std::lock_guard lock(mutex_);
  // One that is no longer a member, as once revoked or once this node has left its subnets, goes.
  std::erase_if(lost_, [&](const auto& entry) {
    const auto& [remote, lost] = entry;
    const auto holds = [&](const std::string& subnet) {
      return roster.is_member(subnet, remote.str());
    };
    const bool member = std::ranges::any_of(lost.subnets, holds);
    if (!member) silent_since_.erase(remote);
    return !member;
  });
}

bool ConnectionTable::keeps_lost() const {
  const std::lock_guard lock(mutex_);
  return !lost_.empty();
}

bool ConnectionTable::cut_off_if_revoked(ConnId id, const PeerConn& peer,
                                         const trust::RosterStore& roster) {
  if (!is_revoked(roster, peer.remote, peer.subnets)) return false;
  os::report("NET_PEER_REVOKED:{}: closing conn {}", peer.remote, id);
  close(id, peer, revoked);
  return true;
}

void ConnectionTable::close(ConnId id, const PeerConn& peer, std::string_view reason) {
  peer.connection.close(0, reason);
  forget(id, peer);
}

// Under the lock. A peer that closed the connection has spoken, and one that this node closed for
// its revocation is no longer a member.
void ConnectionTable::keep_if_silent(const PeerConn& peer,
                                     const std::optional<transport::Closure>& closure) {
  using enum transport::Closure::Cause;
  const os::Instant heard = peer.connection.last_answered();
  auto kept = silence_kept(peer.remote, heard);
  // It fell silent after its last answer, and nothing has told when.
  if (kept == silent_since_.end() && closure && closure->cause == timed_out) {
    kept = silent_since_.emplace(peer.remote, heard).first;
  }
  const bool spoke = closure && closure->cause == closed_by_peer;
  const bool cut_off = closure && closure->cause == closed_here && closure->reason == revoked;
  if (kept == silent_since_.end() || spoke || cut_off) {
    if (kept != silent_since_.end()) silent_since_.erase(kept);
    return;
  }
  lost_[peer.remote] = {.path = conn_remote_addr(peer.connection), .subnets = peer.subnets};
}

void ConnectionTable::forget(ConnId id, const PeerConn& peer) {
  const auto closure = peer.connection.closed(0s);
  const std::string why =
      closure ? ending_of(*closure, peer.dialed_here, os::now() - peer.registered) : "";
  {
    const std::lock_guard lock(mutex_);
    peers_.erase(id);
    if (closure) endings_[id] = why;
    if (endings_.size() > endings_kept) endings_.erase(endings_.begin());
    const bool last = std::ranges::none_of(
        peers_, [&](const auto& entry) { return entry.second->remote == peer.remote; });
    if (last) keep_if_silent(peer, closure);
  }
  forgot_any_ = true;
  streams_.remove_streams_of(id, why);
  presence_.push({.kind = ipc::presence_kind::disconnected,
                  .conn_id = id,
                  .remote_id_hex = peer.remote.str()});
}

}  // namespace kiv::nethost
