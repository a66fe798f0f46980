// Threads that have done their job and wait a while for the next one instead of ending.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/os/clock.h"
#include "base/os/thread.h"

namespace kiv::os {

// A thread that has done a job calls `next()`: it waits up to `longest` for `give` to hand it
// another, and gives back the stack its job grew, as an end would, once no job has come for a
// while (`stack_kept_between_jobs`). At most `most` wait; one more
// ends at once, as does each whose wait runs out and all of them at `close()`. The last to wait
// is the first given a job, so those a steady caller does not need run out and end. `give` is
// false when no thread waits: the caller starts one of its own.
template <typename Job>
class WaitingThreads {
 public:
  WaitingThreads(std::size_t most, Duration longest) : most_(most), longest_(longest) {}

  // Moves from `job` only when a waiting thread takes it.
  bool give(Job& job) {
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    Waiting* const next = waiting_.back();
    waiting_.pop_back();
    next->job.emplace(std::move(job));
    next->wake.notify_one();
    return true;
  }

  // The next job, or none when the thread should end.
  std::optional<Job> next() {
    Waiting me;
    std::unique_lock lock(mutex_);
    // One that ends gives back its whole stack as it ends.
    if (closed_ || waiting_.size() >= most_) return std::nullopt;
    waiting_.push_back(&me);
    const auto given = [&] { return closed_ || me.job; };
    const Duration kept = std::min<Duration>(stack_kept_between_jobs, longest_);
    if (!me.wake.wait_for(lock, kept, given)) {
      // A job given meanwhile is seen by the wait that follows, before it sleeps.
      lock.unlock();
      release_stack_below();
      lock.lock();
      me.wake.wait_for(lock, longest_ - kept, given);
    }
    if (!me.job) std::erase(waiting_, &me);
    return std::move(me.job);
  }

  // Wakes every waiting thread to end, and lets none wait from now on.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (Waiting* waiting : waiting_) waiting->wake.notify_one();
  }

 private:
  struct Waiting {
    std::condition_variable wake;
    std::optional<Job> job;
  };

  const std::size_t most_;
  const Duration longest_;
  std::mutex mutex_;
  std::vector<Waiting*> waiting_;  // The last to wait last.
  bool closed_ = false;
};

}  // namespace kiv::os
