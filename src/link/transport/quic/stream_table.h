// The streams of one connection, as the packet loop sees them: it moves bytes between their pipes
// and ngtcp2, and gives the peer credit for what users have read.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <ngtcp2/ngtcp2.h>

#include "link/transport/quic/handoff.h"

namespace kiv::transport {

class StreamTable {
 public:
  using Id = std::int64_t;

  StreamTable(ngtcp2_conn* conn, Handoff& handoff) : conn_(conn), handoff_(handoff) {}
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // From users.

  void open(Pipes pipes);
  void stir(const std::set<Id>& ids) { touched_.insert(ids.begin(), ids.end()); }
  // Nobody is left to accept: the peer's streams are reset, now and as they come.
  void refuse_unaccepted();

  // From ngtcp2's callbacks. These only take note, and `tend` acts.

  void on_open(Id id) { adopt(id); }
  void on_data(Id id, std::string_view bytes, bool last);
  void on_reset(Id id);
  void on_acknowledged(Id id, std::size_t count);
  void on_close(Id id);

  // Catches up with all of the above. Call it before writing packets.
  void tend();

  // What a stream has to send next. The streams take turns.
  struct Piece {
    Id id = -1;  // -1 when none has anything.
    std::string_view bytes;
    bool last = false;
  };
  Piece next_piece();
  // What became of that piece: ngtcp2's result, and how many bytes it took or else -1.
  void settle(const Piece& piece, ngtcp2_ssize result, ngtcp2_ssize taken);

  // Whether every stream has run its course.
  bool all_delivered() const;
  // Every stream fails with the error, and is forgotten.
  void fail_all(const Error& error);

 private:
  struct Entry {
    Pipes pipes;
    // ngtcp2 keeps no copy, so chunks stay here, unmoved, until the peer has acknowledged them.
    std::deque<std::string> sent;
    std::size_t front_acknowledged = 0;
    std::size_t unacknowledged = 0;
    std::string_view unsent;  // The end of the last chunk.
    bool unsent_is_last = false;

    bool queued = false;
    bool done_sending = false;
    bool done_receiving = false;
    bool arrived = false;
    bool reset = false;
    bool closed = false;  // ngtcp2 has forgotten it.
  };

  Entry& add(Id id, Pipes pipes);
  Entry& adopt(Id id);
  Entry* find(Id id);
  // True once the stream can be forgotten.
  bool tend(Id id, Entry& stream);
  void tend_sending(Id id, Entry& stream);
  static void stop_sending(Entry& stream);
  static void detach(const Pipes& pipes);

  ngtcp2_conn* const conn_;
  Handoff& handoff_;
  std::map<Id, Entry> streams_;
  std::set<Id> touched_;
  std::deque<Id> senders_;
  bool refusing_ = false;
};

// For pipes whose connection has ended.
void fail_pipes(const Pipes& pipes, const Error& error);

}  // namespace kiv::transport
