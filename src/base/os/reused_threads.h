// Threads of one kind that wait a while for the next job once they have done one, so that jobs
// which come one after another, as many at once as they may be, need not start a thread each.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "base/os/clock.h"
#include "base/os/thread.h"
#include "base/text/result.h"

namespace kiv::os {

// At most `most_waiting` threads wait, each for at most `wait_for_next`, and the last to wait is
// the first given a job (WaitingThreads). A job's own captures go before its thread waits. A
// process forked from this one has none of its threads, and starts threads of its own.
//
// Never destroyed: a thread may still wait on it while the process ends. Make it once, with new.
class ReusedThreads {
 public:
  ReusedThreads(std::string name, std::size_t most_waiting, Duration wait_for_next);
  ReusedThreads(const ReusedThreads&) = delete;
  ReusedThreads& operator=(const ReusedThreads&) = delete;

  // Runs `job` on a thread that waits, else on one that it starts. Fails only where no thread can
  // be had, and leaves `job` to the caller then.
  Result<> start(Thread::Body& job);

 private:
  struct Pool;
  Pool& pool();
  void work(Pool& pool, Thread::Body job);

  const std::string name_;
  const std::size_t most_waiting_;
  const Duration wait_for_next_;
  std::atomic<Pool*> current_ = nullptr;
};

}  // namespace kiv::os
