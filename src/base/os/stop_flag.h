// How loops are told to end, and the sleep that such a request cuts short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/os/clock.h"
#include "base/os/poll.h"

namespace kiv::os {

// Once stopped it stays so. Safe from any thread; loops take it by const reference.
class StopFlag {
 public:
  void stop();
  bool stopped() const { return stopped_; }

  // True when it slept to the deadline, false once stopped: `do pass(); while (stop.sleep(5s));`
  bool sleep(Deadline deadline) const;

  // Readable once stopped, to wait on together with other descriptors. It is made on first use.
  Result<FdRef> fd() const;

 private:
  std::atomic<bool> stopped_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable change_;
  mutable std::optional<Waker> waker_;
};

}  // namespace kiv::os
