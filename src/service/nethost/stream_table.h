// Every open stream of the daemon, to a peer or to itself, and the thread that reads them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/ids.h"
#include "link/transport/ready_queue.h"
#include "link/transport/stream.h"
#include "service/broker/outbox.h"
#include "service/nethost/stream_log.h"

namespace kiv::nethost {

// Both count from 1 and are never used again while the daemon runs.
using ConnId = std::uint64_t;
using StreamId = std::uint64_t;

// $KIV_STREAM_RING_CHUNKS, unless that is no positive number; then 4096.
std::size_t ring_chunks_from_env();

struct StreamOrigin {
  ConnId conn_id = 0;
  NodeId remote;
  bool initiated_locally = false;
  ipc::StreamLifetime lifetime = ipc::StreamLifetime::durable;
};

struct StreamCounts {
  std::size_t held = 0;  // Retired ones too.
  std::size_t seats = 0;
};

// For any number of threads. An id that it does not hold fails with not_found, "no such stream 7",
// or gives false or none.
class StreamTable {
 public:
  // One stream's sending half and log, which only the table's own code reads.
  struct Entry;

  static Result<std::unique_ptr<StreamTable>> start(std::size_t ring_chunks, os::Duration op_bound);
  StreamTable(const StreamTable&) = delete;
  ~StreamTable();

  StreamId register_stream(transport::Stream stream, StreamOrigin origin);

  // Waits, within the bound, while the peer is far behind. Refused while the lease is canceled.
  Result<> send_stream(StreamId id, std::string_view bytes, bool finish);

  // Reading by subscription: a NetStreamData for each chunk, then a NetStreamEof. A subscriber that
  // falls too far behind gets a NetStreamHalted in their place, and can resume from the ring. A
  // connection-bound stream that this node opened holds up its peer instead: its ring keeps only
  // what the subscriber has yet to take, 64 chunks at most.
  Result<> subscribe_stream(StreamId id, const Conn& conn, std::uint64_t from_seq,
                            bool raw_frames = false);
  // Both do nothing unless the seat is that connection's. The first waits for what is queued to go.
  bool unsubscribe_stream(StreamId id, const Conn& conn);
  void detach_stream_sub(StreamId id, const Conn& conn);

  // See StreamLog::grant_keys. False for a stream that it does not hold, or has retired.
  bool grant_keys(StreamId id, std::unique_ptr<KeyGrant> grant, std::uint64_t from_seq);
  void withdraw_keys(StreamId id, const Conn& conn);

  // A road onto the stream for the output of a seat that `conn` holds (broker::Outbox::grant),
  // while `conn` follows the stream and it is open for sending; none when it is not now.
  std::shared_ptr<broker::OutputGrant> output_road(StreamId id, const Conn& conn);

  // Hides the stream, empties its ring and dismisses its subscriber. It can still be sent on, and
  // is removed once both sides have ended. False when it was retired before.
  bool retire_stream(StreamId id);
  // The same, but removes it now, which ends the sending side.
  bool retire_stream_terminal(StreamId id);
  // Their subscribers still get what had arrived, and the end. For a while after, asking for one
  // of them fails with "no such stream 7: " and `why`, if it says why the connection ended.
  void remove_streams_of(ConnId conn_id, std::string_view why = {});

  // These two pass over retired streams. The opener is none until it is complete.
  Result<std::optional<std::string>> stream_opener(StreamId id) const;
  std::vector<ipc::NetStreamInfo> inbound_streams() const { return inbound_listing().streams; }
  ipc::NetStreamsReply inbound_listing() const;
  // That connection gets a NetStreamsChanged, with the listing, whenever an inbound stream is ready
  // to be served. There is one watcher, the latest.
  Result<> watch(const Conn& conn);
  void unwatch(const Conn& conn);

  StreamCounts stream_counts() const;
  // Those that carry a stream on which somebody may still be waiting for something.
  std::set<ConnId> conns_in_use() const;
  // For how long the reading thread has been kept from looking for new bytes.
  os::Duration reader_lag() const;

 private:
  struct Source;

  StreamTable(std::shared_ptr<transport::ReadyQueue> ready, std::size_t ring_chunks,
              os::Duration op_bound);

  std::shared_ptr<Entry> find(StreamId id) const;
  std::shared_ptr<Entry> remove(StreamId id);
  void remove_if_spent(StreamId id);
  void read_until_stopped();
  void read(const std::set<transport::ReadyQueue::Token>& tokens);
  void read_once(StreamId id);
  // One read of the source: nothing, bytes, the bytes that settled its first line, or its end.
  enum class Taken { nothing, bytes, opener, end };
  static Taken take(const Source& source);
  void forget_source(StreamId id);
  void tell_watcher();
  std::unexpected<Error> gone(StreamId id) const;

  const std::shared_ptr<transport::ReadyQueue> ready_;
  const std::size_t ring_chunks_;
  const os::Duration op_bound_;

  mutable std::mutex mutex_;  // Taken before a log's, and never held across a wait.
  mutable std::uint64_t listings_made_ = 0;
  StreamId next_id_ = 1;
  std::map<StreamId, std::shared_ptr<Entry>> entries_;
  std::map<StreamId, std::shared_ptr<Source>> sources_;  // Until their end, entry or no entry.
  std::map<StreamId, std::string> endings_;  // Why the connection of a removed one ended.
  SeatPtr watcher_;

  std::atomic<os::Instant> reading_since_ = os::Instant::max();
  os::Thread reader_;
};

}  // namespace kiv::nethost
