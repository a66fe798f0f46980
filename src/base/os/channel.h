// A bounded queue between threads, for any number of senders and receivers.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>

#include "base/os/clock.h"
#include "base/os/futex.h"

namespace kiv::os {

enum class Sent { accepted, full, closed };
enum class NotReceived { timed_out, closed };

// Threads share one by reference or by shared_ptr. It closes only when someone closes it.
template <class T>
class Channel {
 public:
  // The capacity is at least 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room until the deadline. A value that is not accepted is not moved from.
  //
  // A waiter is woken once the lock is let go: woken under it, it would wake only to wait for the
  // lock, and cost its waker a second wake to hand it over.
  template <class Value = T>
  Sent send(Value&& value, Deadline deadline = Deadline::never()) {
    bool awaited = false;
    {
      std::unique_lock lock(mutex_);
      if (!wait(room_, lock, deadline, [&] { return items_.size() < capacity_; })) {
        return Sent::full;
      }
      if (closed_) return Sent::closed;
      items_.push_back(std::forward<Value>(value));
      awaited = arrival_.change();
    }
    if (awaited) arrival_.wake(1);
    return Sent::accepted;
  }

  // Never waits.
  template <class Value = T>
  Sent offer(Value&& value) {
    return send(std::forward<Value>(value), Instant{});
  }

  // The oldest value. A closed channel first gives up those it holds. With `0s` it only looks.
  std::expected<T, NotReceived> receive(Deadline deadline = Deadline::never()) {
    std::unique_lock lock(mutex_);
    wait(arrival_, lock, deadline, [&] { return !items_.empty(); });
    if (items_.empty()) {
      return std::unexpected(closed_ ? NotReceived::closed : NotReceived::timed_out);
    }
    T value = std::move(items_.front());
    items_.pop_front();
    const bool awaited = room_.change();
    lock.unlock();
    if (awaited) room_.wake(1);
    return value;
  }

  // Refuses further values and ends every wait.
  void close() {
    bool arrival_awaited = false;
    bool room_awaited = false;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      arrival_awaited = arrival_.change();
      room_awaited = room_.change();
    }
    if (arrival_awaited) arrival_.wake(INT_MAX);
    if (room_awaited) room_.wake(INT_MAX);
  }

  bool closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // What waiters wait for: a count of its changes, told under the lock, which each waiter sleeps
  // on, and the waiters. A condition variable would hand the lock back to a waiter as though
  // others waited for it too, and its every release after a wait would wake nobody at a cost.
  struct Change {
    std::atomic<std::uint32_t> count = 0;
    std::size_t waiting = 0;

    // True where some thread waits for it, to be woken once the lock is let go.
    bool change() {
      count.fetch_add(1, std::memory_order_relaxed);
      return waiting > 0;
    }
    void wake(int waiters) { futex_wake(count, waiters); }
  };

  // False when the deadline came before the channel was ready or closed.
  template <class Ready>
  bool wait(Change& change, std::unique_lock<std::mutex>& lock, Deadline deadline, Ready ready) {
    while (!closed_ && !ready()) {
      if (deadline.passed()) return false;
      const std::uint32_t seen = change.count.load(std::memory_order_relaxed);
      ++change.waiting;
      lock.unlock();
      futex_wait(change.count, seen, deadline);
      lock.lock();
      --change.waiting;
    }
    return true;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Change arrival_;  // Under `mutex_`, but for the sleep and the wake.
  Change room_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kiv::os
