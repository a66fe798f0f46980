// All that a connection's users share with the packet loop, which alone touches the QUIC state but
// while it lets a user take its turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/transport/connection.h"
#include "link/transport/pipe.h"

namespace kiv::transport {

// What the handshake settled.
struct Peer {
  protocol::PublicKey key;
  std::string alpn;
  bool dialed_here = false;
};

// The pipes of a new QUIC stream.
Pipes make_stream_pipes();

// A pipe's lock may be held when calling here, so nothing here touches a pipe.
class Handoff {
 public:
  using Signal = std::function<void()>;

  // `wake_loop` is called when there is something new for `take_requests`, and `help_loop` after
  // a user's few bytes, on the user's thread, with no lock held: it may do the loop's work there.
  Handoff(Signal wake_loop, Signal help_loop)
      : wake_loop_(std::move(wake_loop)), help_loop_(std::move(help_loop)) {}

  // For users.

  const Peer& peer() const { return *peer_; }
  TransportAddr remote() const;
  Result<Pipes> open(os::Deadline deadline);
  Result<Pipes> accept(os::Deadline deadline);
  void on_acceptable(Signal signal);
  // The stream's pipes have changed.
  void stir(std::int64_t stream_id);
  // Returns once the connection has ended.
  void close(Closure closure);
  std::optional<Closure> closed(os::Deadline deadline) const;
  // The last user has gone.
  void release();
  // Has the loop send the peer something that it must acknowledge, and waits for that. False at
  // the deadline, or once the connection has ended.
  bool hears_back(os::Deadline deadline) { return heard_back_by(ask_back(), deadline); }
  // The same in two halves, so that many connections can be asked at once: the probe that was
  // asked for, and whether the peer acknowledged it before the deadline.
  std::uint64_t ask_back();
  bool heard_back_by(std::uint64_t probe, os::Deadline deadline);
  // When the peer last acknowledged something of this end's.
  os::Instant last_answered() const {
    return os::Instant(os::Instant::duration(last_answered_.load()));
  }
  // Since when the peer has owed this end an answer on the current path, and how long a wait
  // for it the path's round trip allows; none while it owes none, and once the connection has
  // ended.
  struct Owed {
    os::Instant since;
    os::Duration doubt_after;
  };
  std::optional<Owed> owed() const {
    const os::Instant::rep since = owed_since_.load();
    if (since == 0) return std::nullopt;
    return Owed{os::Instant(os::Instant::duration(since)), os::Duration(doubt_after_.load())};
  }

  // For the loop.

  struct Requests {
    std::vector<Pipes> opened;
    std::set<std::int64_t> stirred;
    std::optional<Closure> close;
    bool released = false;
    std::uint64_t probe = 0;  // The latest that users asked for, if any.
  };
  Requests take_requests();
  // Before any user has the connection.
  void set_peer(Peer peer) { peer_ = std::move(peer); }
  void set_remote(TransportAddr remote);
  const Signal& help_loop() const { return help_loop_; }
  // How many streams users may open in the connection's whole life.
  void allow_streams(std::uint64_t total);
  // The peer has acknowledged that probe, and so every one before it.
  void heard_back(std::uint64_t probe);
  // That probe, and every one before it, cannot be sent: those waiting for it are told no at once.
  void cannot_ask(std::uint64_t probe);
  // The peer has acknowledged stream data or a datagram of this end's.
  void answered(os::Instant at) { last_answered_.store(at.time_since_epoch().count()); }
  void set_owed(std::optional<Owed> owed) {
    if (owed) doubt_after_.store(owed->doubt_after.count());
    owed_since_.store(owed ? owed->since.time_since_epoch().count() : 0);
  }
  void offer(Pipes stream);
  std::deque<Pipes> take_unaccepted();
  // Publishes the closure, and gives the streams that were opened too late for the loop to see.
  std::vector<Pipes> begin_ending(Closure closure);
  // Every stream has been failed.
  void finish_ending();

 private:
  void wake_acceptors();

  const Signal wake_loop_;
  const Signal help_loop_;
  std::optional<Peer> peer_;

  mutable std::mutex mutex_;
  mutable std::condition_variable change_;
  Signal on_acceptable_;
  TransportAddr remote_;
  Requests requests_;
  std::deque<Pipes> unaccepted_;
  std::uint64_t streams_opened_ = 0;
  std::uint64_t streams_allowed_ = 0;
  std::uint64_t probes_asked_ = 0;
  std::uint64_t probes_heard_ = 0;
  std::uint64_t probes_unsent_ = 0;
  std::atomic<os::Instant::rep> last_answered_{0};  // Set without the lock, as packets come.
  std::atomic<os::Instant::rep> owed_since_{0};     // 0 for none.
  std::atomic<os::Duration::rep> doubt_after_{0};
  std::optional<Closure> closure_;
  bool ended_ = false;
};

}  // namespace kiv::transport
