#include "base/os/reused_threads.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/os/waiting_threads.h"

namespace kiv::os {

struct ReusedThreads::Pool {
  Pool(::pid_t owner, std::size_t most, Duration longest) : pid(owner), threads(most, longest) {}
  const ::pid_t pid;
  WaitingThreads<Thread::Body> threads;
};

ReusedThreads::ReusedThreads(std::string name, std::size_t most_waiting, Duration wait_for_next)
    : name_(std::move(name)), most_waiting_(most_waiting), wait_for_next_(wait_for_next) {}

// A pool left by the process that this one was forked from is never freed: its threads' waits
// may hold it in that process, whose memory this one only copied.
ReusedThreads::Pool& ReusedThreads::pool() {
  const ::pid_t self = ::getpid();
  Pool* pool = current_.load();
  if (!pool || pool->pid != self) {
    auto* const fresh = new Pool(self, most_waiting_, wait_for_next_);
    if (current_.compare_exchange_strong(pool, fresh)) {
      pool = fresh;
    } else {
      delete fresh;
    }
  }
  return *pool;
}

void ReusedThreads::work(Pool& pool, Thread::Body job) {
  for (;;) {
    job();
    job = nullptr;  // What it holds is let go of before the wait.
    std::optional<Thread::Body> next = pool.threads.next();
    if (!next) return;
    job = *std::move(next);
  }
}

Result<> ReusedThreads::start(Thread::Body& job) {
  Pool& pool = this->pool();
  if (pool.threads.give(job)) return {};
  // Kept here until the thread has started, so that a thread that cannot be had leaves it to us.
  auto held = std::make_shared<Thread::Body>(std::move(job));
  const Result<> started =
      start_detached(name_, [this, &pool, held]() mutable { work(pool, std::move(*held)); });
  if (!started) job = std::move(*held);
  return started;
}

}  // namespace kiv::os
