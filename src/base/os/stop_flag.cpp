/*
 * Ends sleeps and descriptor waits alike, under one mutex so that neither misses a stop.
 */
#include "base/os/stop_flag.h"

namespace kiv::os {

void StopFlag::stop() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
  change_.notify_all();
  if (waker_) waker_->wake();
}

bool StopFlag::sleep(Deadline deadline) const {
  std::unique_lock lock(mutex_);
  return !change_.wait_until(lock, deadline.at(), [&] { return stopped(); });
}

Result<FdRef> StopFlag::fd() const {
  const std::lock_guard lock(mutex_);
  if (!waker_) waker_ = KIV_TRY(Waker::create());
  // A stop before the first call here found no waker to wake.
  if (stopped_) waker_->wake();
  return waker_->fd();
}

}  // namespace kiv::os
