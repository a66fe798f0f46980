// How one thread serves any number of streams and connections:
//
//   stream.recv.notify(queue, id);
//   ...
//   for (const auto id : queue->take()) {
//     const auto chunk = streams.at(id).recv.read(0s);  // timed_out: nothing after all.
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "base/os/clock.h"
#include "base/os/poll.h"

namespace kiv::transport {

// The tokens of whatever wants a look. A token is a hint: it may come when there is nothing to do,
// or after its source has gone. Safe from any thread.
class ReadyQueue {
 public:
  using Token = std::uint64_t;

  static Result<std::shared_ptr<ReadyQueue>> create();
  explicit ReadyQueue(os::Waker waker) : waker_(std::move(waker)) {}

  // Never waits. Post a token of your own to resume a stream that you had paused, or to stop.
  void post(Token token);
  // Waits for a token, and takes all that there are. Empty at the deadline.
  std::set<Token> take(os::Deadline deadline = os::Deadline::never());
  // Readable while there are tokens.
  os::FdRef fd() const { return waker_.fd(); }

 private:
  os::Waker waker_;
  std::mutex mutex_;
  std::set<Token> tokens_;
};

}  // namespace kiv::transport
