// How one thread serves any number of streams and connections:
//
//   stream.recv.notify(queue, id);
//   ...
//   for (const auto id : queue->take()) {
//     const auto chunk = streams.at(id).recv.read(0s);  // timed_out: nothing after all.
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

  // A taker that holds its turn while it serves, and lets it go only to wait, may name how it
  // serves: then a poster that finds the turn free serves in its place, on its own thread, and
  // the taker's waking is not on the tokens' way. The taker still wakes for the tokens posted.
  // It may name a token to post once the turn is free again, for the taker to wake to.
  using Serve = std::function<std::optional<Token>()>;
  std::unique_lock<std::mutex> take_turn() { return std::unique_lock(turn_); }
  // Under the turn; none stops the help.
  void serve_in_turn(Serve serve) { serve_ = std::move(serve); }
  // After posting, outside any lock that serving takes. While the taker is busy, it only makes sure
  // that the taker wakes for what there is.
  void help();

  // For a poster that is about to `help`: while one lives on a thread, that thread's posts wake
  // nobody, and the help that follows serves them or wakes the taker. It must end before the help.
  class HoldingWakes {
   public:
    HoldingWakes();
    ~HoldingWakes();
    HoldingWakes(const HoldingWakes&) = delete;
    HoldingWakes& operator=(const HoldingWakes&) = delete;
  };

 private:
  void wake();

  os::Waker waker_;
  std::mutex mutex_;
  std::set<Token> tokens_;
  bool woken_ = false;  // The waker is set.
  std::mutex turn_;
  Serve serve_;  // Under turn_.
};

}  // namespace kiv::transport
