// What has been received on one stream: its first line, a ring of numbered chunks, and the seat
// that they are passed on to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/nethost/key_grant.h"
#include "service/nethost/seat.h"

namespace kiv::nethost {

// Keeps a stream's first line, without its line feed, unless that is too long.
class OpenerCapture {
 public:
  static constexpr std::size_t limit = 65'536;

  void feed(std::string_view bytes);
  // Whether no further bytes can change it.
  bool settled() const { return state_ != State::capturing; }
  std::optional<std::string> line() const;

 private:
  enum class State { capturing, pinned, abandoned };

  State state_ = State::capturing;
  std::string line_;
};

// For any number of threads. No call waits for the subscriber.
class StreamLog : public std::enable_shared_from_this<StreamLog> {
 public:
  struct Status {
    std::uint64_t floor_seq = 0;
    std::uint64_t next_seq = 0;
    bool finished = false;
    bool seated = false;
  };

  StreamLog(std::uint64_t stream_id, std::size_t capacity)
      : stream_id_(stream_id), capacity_(capacity) {}

  // Limits count chunks, so while the subscriber is behind, the bytes join the last chunk that
  // waits for it if they fit. True when they settled the opener.
  bool append(std::string bytes);
  void finish();

  // From now on nothing is dropped: the ring has no room while it holds that many chunks. A chunk
  // leaves it once the subscriber has taken it, and `room` is called then, so that a subscriber
  // that falls behind holds up the sender instead of filling the ring. Nothing can be replayed from
  // before what the subscriber took.
  void pace_by_subscriber(std::size_t chunks, std::function<void()> room);
  bool has_room() const;

  // Replaces the subscriber, and replays what is still held from `from_seq` on. With `raw_frames`
  // the chunks go to it in raw frames.
  Result<> subscribe(const Conn& conn, std::uint64_t from_seq, bool raw_frames = false);
  // Null unless the seat is that connection's.
  SeatPtr take_seat(const Conn& conn);
  // Empties the ring, ends the grant of keys and gives up the seat. With `for_good`, later bytes
  // are thrown away too.
  SeatPtr retire(bool for_good);

  // Has the grant type the keys of all that arrives from the start of that chunk on, beginning with
  // what the ring holds of it, until it lapses, is withdrawn, or its connection stops following the
  // stream. It replaces any other. False unless the ring still holds that chunk, or it is the next,
  // and the subscriber is the grant's.
  bool grant_keys(std::unique_ptr<KeyGrant> grant, std::uint64_t from_seq);
  // Only a grant to that connection.
  bool withdraw_keys(const ipc::BrokerConn& conn);

  // From a failed write to a subscriber until the next subscription.
  bool lease_canceled() const;
  // The lease of that connection's seat, if it is the subscriber and may still write to the
  // stream. The lease is canceled once a write to it fails.
  SubscriberSeat::Flag lease_of(const ipc::BrokerConn& conn) const;
  // Whether that connection is the subscriber. It takes no lock: a thread that holds those which
  // the stream's reader takes, to type keys, may ask.
  bool is_followed_by(const ipc::BrokerConn& conn) const { return follower_ == &conn; }
  std::optional<std::string> opener() const;
  // All that was received, once the stream has ended having carried its first line alone.
  std::optional<std::string> whole() const;
  Status status() const;

 private:
  bool extend_last(std::string_view bytes);
  void taken(std::uint64_t seq);
  void pass_on(SubscriberSeat::Item item);
  void type_keys(std::string_view bytes);

  const std::uint64_t stream_id_;
  const std::size_t capacity_;

  mutable std::mutex mutex_;
  OpenerCapture opener_;
  std::deque<Chunk> ring_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t received_bytes_ = 0;
  std::size_t hold_ = 0;
  std::function<void()> room_;  // Set while paced by the subscriber.
  bool finished_ = false;
  bool discarding_ = false;
  SeatPtr seat_;
  std::atomic<const ipc::BrokerConn*> follower_ = nullptr;  // The seat's.
  SubscriberSeat::Flag lease_;
  std::unique_ptr<KeyGrant> keys_;
};

}  // namespace kiv::nethost
