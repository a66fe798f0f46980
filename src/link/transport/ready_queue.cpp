#include "link/transport/ready_queue.h"

#include <utility>

namespace kiv::transport {
namespace {

thread_local int wakes_held = 0;

}  // namespace

ReadyQueue::HoldingWakes::HoldingWakes() { ++wakes_held; }
ReadyQueue::HoldingWakes::~HoldingWakes() { --wakes_held; }

Result<std::shared_ptr<ReadyQueue>> ReadyQueue::create() {
  return std::make_shared<ReadyQueue>(KIV_TRY(os::Waker::create()));
}

void ReadyQueue::post(Token token) {
  const std::lock_guard lock(mutex_);
  tokens_.insert(token);
  if (wakes_held == 0) wake();
}

std::set<ReadyQueue::Token> ReadyQueue::take(os::Deadline deadline) {
  while (true) {
    if (const std::lock_guard lock(mutex_); !tokens_.empty()) {
      // Tokens that a poster held its wakes for have set nothing to clear, and a key passes here
      // on its way: a read that finds the waker empty would only cost it a call.
      if (std::exchange(woken_, false)) waker_.clear();
      return std::exchange(tokens_, {});
    }
    if (deadline.passed() || !os::wait_readable(fd(), deadline)) return {};
  }
}

void ReadyQueue::help() {
  std::optional<Token> then;
  if (const std::unique_lock turn(turn_, std::try_to_lock); turn.owns_lock() && serve_) {
    then = serve_();
  }
  const std::lock_guard lock(mutex_);
  if (then) tokens_.insert(*then);
  if (!tokens_.empty()) wake();
}

// Under the lock.
void ReadyQueue::wake() {
  if (!std::exchange(woken_, true)) waker_.wake();
}

}  // namespace kiv::transport
