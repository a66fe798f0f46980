// One direction of a stream: a bounded queue of bytes between two threads. A loopback stream has a
// user at each end; a QUIC stream has a user at one and the packet loop at the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "link/transport/stream.h"

namespace kiv::transport {

// What a reader gets in place of the end, and a writer once the reader has gone.
Error stream_reset();
Error stream_stopped();

class Pipe {
 public:
  // Called with the pipe locked, on whichever thread changed it.
  using Signal = std::function<void()>;

  // `write` waits while it holds that many bytes.
  explicit Pipe(std::size_t capacity) : capacity_(capacity) {}

  // Signals now if a read would not wait, and whenever that is newly or still so.
  void on_readable(Signal signal);
  // Signals when there is something new for `progress` to tell.
  void on_progress(Signal signal);
  // Called without the lock, on the writer's thread, after a write of a few bytes to an empty pipe
  // or an `announce` of a few: a reader that can take them on that thread, without waiting for its
  // own, spares a key its wake.
  void on_written(Signal signal);

  // The writing end.

  enum class Then { go_on, finish };
  Result<> write(std::string_view bytes, Then then, os::Deadline deadline);
  // Writes them whole, never waiting, when no other write is under way and the pipe holds no more
  // than `held` bytes before them and has room for them all; otherwise writes nothing and gives
  // false. Fails as `write` does.
  Result<bool> write_if_room(std::string_view bytes, std::size_t held);
  // For a writer that is bounded in another way: it never waits, and wakes nobody until `announce`.
  void put(std::string_view bytes);
  void announce();
  // The reader gets `how` after the bytes. Only the first call counts. Fails if the pipe is lost.
  Result<> close_writing(Result<> how);

  struct Progress {
    std::size_t consumed;  // Read or discarded since the last call.
    bool reader_done;      // It has seen the end, or gone.
  };
  Progress progress();

  // The reading end.

  // At most `limit` bytes; empty at the end.
  Result<std::string> read(std::size_t limit, os::Deadline deadline);

  struct Taken {
    std::string bytes;
    bool last = false;  // The pipe is finished, and these are its last bytes.
  };
  // In place of `read`: the next chunk itself, if any. It neither waits nor signals.
  Taken take();
  bool is_reset() const;
  // Discards the bytes, and writes fail with `why`. Only the first call counts.
  void close_reading(Error why);

 private:
  Result<> fill(std::unique_lock<std::mutex>& lock, std::string_view bytes, os::Deadline deadline);
  void append(std::string_view bytes);
  std::string pop_chunk();
  void consume(std::size_t count);
  bool readable() const { return size_ > 0 || ending_; }
  void wake_reader();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable arrival_;
  std::condition_variable room_;
  Signal on_readable_;
  Signal on_progress_;
  Signal on_written_;

  std::deque<std::string> chunks_;  // None is empty or longer than max_chunk.
  std::size_t front_read_ = 0;      // How much of the first chunk has been read.
  std::size_t size_ = 0;
  std::size_t consumed_ = 0;
  bool writing_ = false;            // A write is under way, and others wait their turn.
  std::optional<Result<>> ending_;  // Set once the writing end is closed.
  std::optional<Error> refusal_;    // Set once the reading end is closed.
  bool ending_read_ = false;
};

// Both directions, as one user sees them.
struct Pipes {
  std::shared_ptr<Pipe> out;
  std::shared_ptr<Pipe> in;

  Stream into_stream(const std::shared_ptr<const void>& carrier) const {
    return {{out, carrier}, {in, carrier}};
  }
};

}  // namespace kiv::transport
