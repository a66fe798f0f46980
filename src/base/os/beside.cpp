#include "base/os/beside.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>

#include "base/os/output.h"
#include "base/os/waiting_threads.h"

namespace kiv::os {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t most_waiting = 4;
constexpr auto wait_for_next = 10s;

struct Pool {
  ::pid_t pid;
  WaitingThreads<Thread::Body> threads;
};

// Never destroyed: a thread may still wait in it while the process ends. A child forked from this
// process has none of its threads, and starts a pool of its own.
WaitingThreads<Thread::Body>& waiting() {
  static std::atomic<Pool*> current = nullptr;
  const ::pid_t self = ::getpid();
  Pool* pool = current.load();
  if (!pool || pool->pid != self) {
    auto* const fresh = new Pool{.pid = self, .threads{most_waiting, wait_for_next}};
    if (current.compare_exchange_strong(pool, fresh)) {
      pool = fresh;
    } else {
      delete fresh;
    }
  }
  return pool->threads;
}

void work(Thread::Body job) {
  for (;;) {
    job();
    std::optional<Thread::Body> next = waiting().next();
    if (!next) return;
    job = *std::move(next);
  }
}

}  // namespace

void Beside::run_unless_begun(Ended& ended) {
  if (ended.begun.exchange(true)) return;
  std::exception_ptr thrown;
  try {
    const ErrorCaptureLent to_the_caller(ended.lines);
    ended.job();
  } catch (...) {
    thrown = std::current_exception();  // The caller's, as if it had run the job itself.
  }
  ended.job = nullptr;  // What it holds goes before the caller is told.
  {
    const std::lock_guard lock(ended.mutex);
    ended.ended = true;
    ended.thrown = std::move(thrown);
  }
  // Past the lock, which the caller woken would otherwise wait for at once.
  ended.changed.notify_all();
}

Beside::Beside(Thread::Body job) : ended_(std::make_shared<Ended>()) {
  ended_->job = std::move(job);
  Thread::Body marked = [ended = ended_] { run_unless_begun(*ended); };
  if (waiting().give(marked)) return;
  // Kept here until the thread has started, so that a thread that cannot be had leaves it to us.
  auto held = std::make_shared<Thread::Body>(std::move(marked));
  const auto started = start_detached("beside", [held]() mutable { work(std::move(*held)); });
  if (!started) (*held)();
}

Beside::~Beside() {
  if (const Result<> ran = catch_fault([this] { wait(); }); !ran) {
    report("work beside failed: {}", ran.error());
  }
}

void Beside::wait() {
  run_unless_begun(*ended_);
  std::unique_lock lock(ended_->mutex);
  ended_->changed.wait(lock, [&] { return ended_->ended; });
  if (ended_->thrown) std::rethrow_exception(std::exchange(ended_->thrown, nullptr));
}

}  // namespace kiv::os
