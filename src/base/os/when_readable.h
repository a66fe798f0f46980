// One thread of the process waits for many descriptors: it starts the threads that wait on one,
// such as the one that sees a child out, and it accepts on the local sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/os/clock.h"
#include "base/os/fd.h"
#include "base/os/thread.h"

namespace kiv::os {

// Starts `body` on a thread of its own once `fd` is readable, has hung up or is found closed.
// Until then it takes no thread. The descriptor must stay open until the body starts, as it does
// when the body holds its owner.
Result<> start_when_readable(FdRef fd, std::string name, Thread::Body body);

// Calls `ready` on the waiting thread whenever `fd` is readable or has hung up, until the watch
// ends. Every descriptor of the process waits behind a call, so `ready` must not wait: it takes
// what is there, as a listener's connections, and hands on what lasts. It returns how long the
// watch rests before it looks again, zero for not at all, as when descriptors run short.
//
// The descriptor must stay open while watched.
class ReadableWatch {
 public:
  using Ready = std::function<Duration()>;

  static Result<ReadableWatch> start(FdRef fd, Ready ready);

  ReadableWatch() = default;
  ReadableWatch(ReadableWatch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  ReadableWatch& operator=(ReadableWatch&& other) noexcept;
  ~ReadableWatch() { stop(); }

  // Once it returns, `ready` runs no more. Called from `ready` itself, the call under way is the
  // last.
  void stop();
  // Lets the watch go on for as long as the process lives.
  void detach() { id_ = 0; }

  // For another thread that waits on the descriptor itself, as for the next connection: while it
  // sets the watch aside, the waiting thread does not look at the descriptor, so that one event
  // wakes one thread. It outlives a detach, and does nothing once the watch has ended.
  class Aside {
   public:
    Aside() = default;
    void set(bool aside) const;

   private:
    friend class ReadableWatch;
    explicit Aside(std::uint64_t id) : id_(id) {}

    std::uint64_t id_ = 0;
  };
  Aside aside() const { return Aside(id_); }

 private:
  explicit ReadableWatch(std::uint64_t id) : id_(id) {}

  std::uint64_t id_ = 0;
};

}  // namespace kiv::os
