// A bounded queue between threads, for any number of senders and receivers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>

#include "base/os/clock.h"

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
    {
      std::unique_lock lock(mutex_);
      if (!wait(room_, lock, deadline, [&] { return items_.size() < capacity_; })) {
        return Sent::full;
      }
      if (closed_) return Sent::closed;
      items_.push_back(std::forward<Value>(value));
    }
    arrival_.notify_one();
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
    lock.unlock();
    room_.notify_one();
    return value;
  }

  // Refuses further values and ends every wait.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    arrival_.notify_all();
    room_.notify_all();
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
  // False when the deadline came before the channel was ready or closed.
  template <class Ready>
  bool wait(std::condition_variable& change, std::unique_lock<std::mutex>& lock, Deadline deadline,
            Ready ready) {
    while (!closed_ && !ready()) {
      if (deadline.passed()) return false;
      change.wait_until(lock, deadline.at());
    }
    return true;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable arrival_;
  std::condition_variable room_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kiv::os
