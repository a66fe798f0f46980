// Named threads. An exception that reaches a thread's top is reported and ends only that thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/text/result.h"

namespace kiv::os {

struct ThreadOptions {
  std::size_t stack_bytes = 2 << 20;
};

// Joins its thread on destruction: declare it after whatever the thread uses.
class Thread {
 public:
  using Body = std::move_only_function<void()>;

  // The system shows the first 15 bytes of the name.
  static Result<Thread> start(std::string name, Body body, const ThreadOptions& options = {});

  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { join(); }

  // Whether join() would not have to wait for the body.
  bool finished() const;
  // Waits for the thread, and is false when an exception ended it. With no thread, or on the
  // thread itself, it returns true at once.
  bool join();
  // Lets the thread run on by itself.
  void detach();

 private:
  struct State;

  pthread_t handle_{};
  std::shared_ptr<State> state_;
};

// Starts a thread that nobody waits for.
Result<> start_detached(std::string name, Thread::Body body, const ThreadOptions& options = {});

// Gives the system back the pages of this thread's stack that lie below the caller's frame, as the
// end of a thread would: for one that waits long between pieces of work. They come back, zeroed,
// as the stack grows into them again. Pages within `room` of the frame stay, for the calls that
// the caller makes next, which need not fault them back in. Nothing there is live: the thread's
// frames, its thread-locals and its descriptor all lie above the caller's frame.
void release_stack_below();
void release_stack_below(std::size_t room);

// How long a thread that waits for its next piece of work keeps what the last one grew: giving it
// back and faulting it in again costs more than a piece of work that follows this soon. A message
// typed into a session takes a tenth of a second or more, so a steady sender's connections come
// further apart than that; a pool keeps only a few threads waiting, so what they hold stays small
// however many endpoints a node has.
inline constexpr std::chrono::milliseconds stack_kept_between_jobs{1000};

// Runs the body and turns an exception into an error with its text, for a loop that must outlive
// a bug in one of its passes.
Result<> catch_fault(Thread::Body body);

}  // namespace kiv::os
