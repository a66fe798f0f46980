#include "link/transport/ready_queue.h"

#include <utility>

namespace kiv::transport {

Result<std::shared_ptr<ReadyQueue>> ReadyQueue::create() {
  return std::make_shared<ReadyQueue>(KIV_TRY(os::Waker::create()));
}

void ReadyQueue::post(Token token) {
  const std::lock_guard lock(mutex_);
  if (tokens_.empty()) waker_.wake();
  tokens_.insert(token);
}

std::set<ReadyQueue::Token> ReadyQueue::take(os::Deadline deadline) {
  while (true) {
    if (const std::lock_guard lock(mutex_); !tokens_.empty()) {
      waker_.clear();
      return std::exchange(tokens_, {});
    }
    if (deadline.passed() || !os::wait_readable(fd(), deadline)) return {};
  }
}

}  // namespace kiv::transport
