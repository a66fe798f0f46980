// Follows a peer stream through the broker to its end, for servers and requesters alike:
//
//   RecordReader<peer::KnockRecord> knocks(broker, stream_id);
//   while (const auto knock = KIV_TRY(knocks.next())) ...
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/peer/ndjson.h"
#include "link/ipc/broker_client.h"

namespace kiv::ipc {

struct StreamReadOptions {
  std::uint64_t from_seq = 0;
  // How long one read waits for the peer's next bytes.
  os::Duration quiet_bound = std::chrono::seconds(10);
  // For all reads together, however lively the peer.
  os::Deadline deadline = os::Deadline::never();
  // Running out of time then fails as BrokerClient::read_peer_reply_until does, and not with
  // timed_out.
  bool blames_peer = false;
  // All that the stream carried, known already: it is read from here, and nothing is subscribed.
  std::optional<std::string> whole;
};

// The first read subscribes, unless the options hold the whole stream. Every other event that comes
// on the client meanwhile is dropped, but for a refusal, which fails the read with its text. The
// stream is left subscribed.
class StreamReader {
 public:
  StreamReader(BrokerClient& broker, std::uint64_t stream_id, const StreamReadOptions& options = {})
      : broker_(broker), stream_id_(stream_id), options_(options) {}

  // The next chunk; none from the end on.
  Result<std::optional<std::string>> next();

 private:
  BrokerClient& broker_;
  std::uint64_t stream_id_;
  StreamReadOptions options_;
  bool subscribed_ = false;
  bool ended_ = false;
};

// The same, decoded as peer::NdjsonDecoder does.
template <class Record>
class RecordReader {
 public:
  RecordReader(BrokerClient& broker, std::uint64_t stream_id, const StreamReadOptions& options = {})
      : chunks_(broker, stream_id, options) {}

  // None at the end.
  Result<std::optional<Record>> next() {
    KIV_TRY(fill());
    if (taken_ == records_.size()) return std::nullopt;
    return std::move(records_[taken_++]);
  }

  // Those that came together. Empty only at the end.
  Result<std::vector<Record>> next_batch() {
    KIV_TRY(fill());
    records_.erase(records_.begin(), std::next(records_.begin(), std::exchange(taken_, 0)));
    return std::exchange(records_, {});
  }

 private:
  Result<> fill() {
    while (taken_ == records_.size()) {
      const auto chunk = KIV_TRY(chunks_.next());
      if (!chunk) break;
      records_ = decoder_.push(*chunk);
      taken_ = 0;
    }
    return {};
  }

  StreamReader chunks_;
  peer::NdjsonDecoder<Record> decoder_;
  std::vector<Record> records_;
  std::size_t taken_ = 0;
};

}  // namespace kiv::ipc
