// A two-way byte stream, to a peer or within this process.
//
// Every call is safe from any thread. A wait fails with timed_out at its deadline and leaves the
// stream usable; with `0s` it only looks. Once the connection has ended, calls fail with its
// Closure::error(), though what had arrived before can still be read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/os/clock.h"
#include "base/text/result.h"

namespace kiv::transport {

class Pipe;
class ReadyQueue;

// The most that one read gives.
inline constexpr std::size_t max_chunk = 65'536;

// Dropping it finishes the stream, and what was written is still delivered.
class SendHalf {
 public:
  // `carrier` is kept alive for as long as the half.
  SendHalf(std::shared_ptr<Pipe> pipe, std::shared_ptr<const void> carrier);
  SendHalf(SendHalf&&) noexcept = default;
  SendHalf& operator=(SendHalf&&) noexcept = default;

  // Returns once the bytes are queued, which waits while the reader is far behind. The bytes of two
  // calls never mix; after a failure some may have been queued. Fails with broken_pipe when the
  // reader has gone or the stream is finished.
  Result<> write_all(std::string_view bytes, os::Deadline deadline) const;
  // For a writer that must not wait: the bytes go whole, and at once, while the reader holds no
  // more than `held` bytes yet to take and there is room for them; otherwise nothing is written and
  // it gives false.
  Result<bool> try_write(std::string_view bytes, std::size_t held) const;
  // write_all and finish in one step.
  Result<> write_last(std::string_view bytes, os::Deadline deadline) const;
  // The reader gets the end after all that was written. It fails only for a lost connection.
  Result<> finish() const;
  // The reader gets connection_reset in place of the end, and may miss some of what was written.
  // It does nothing to a finished stream.
  void reset() const;

 private:
  std::shared_ptr<Pipe> pipe_;
};

// Dropping it before the end makes the writer fail. While nobody reads, the writer is held up.
class RecvHalf {
 public:
  RecvHalf(std::shared_ptr<Pipe> pipe, std::shared_ptr<const void> carrier);
  RecvHalf(RecvHalf&&) noexcept = default;
  RecvHalf& operator=(RecvHalf&&) noexcept = default;

  // What has arrived, up to max_chunk bytes. Empty only at the end of the stream.
  Result<std::string> read(os::Deadline deadline) const;
  // Fails with unexpected_eof when the stream ends first. Memory grows only as bytes arrive. These
  // two lose what they had read when they fail.
  Result<std::string> read_exact(std::size_t size, os::Deadline deadline) const;
  // Fails with invalid_data when the stream is longer than `limit`.
  Result<std::string> read_to_end(std::size_t limit, os::Deadline deadline) const;

  // Posts the token whenever a read would not wait: now, on an arrival, and after a read that
  // leaves more. So read once for each token, or not at all to pause the stream. After an arrival
  // of a few bytes, the writer's thread helps the queue (`ReadyQueue::help`).
  void notify(std::shared_ptr<ReadyQueue> queue, std::uint64_t token) const;

 private:
  std::shared_ptr<Pipe> pipe_;
};

struct Stream {
  SendHalf send;
  RecvHalf recv;
};

// The two ends of a stream that lies in memory, with room for max_chunk bytes each way. It needs no
// endpoint and no thread.
std::pair<Stream, Stream> loopback_pair();

}  // namespace kiv::transport
