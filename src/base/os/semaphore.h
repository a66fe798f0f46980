// Bounds how many threads do something at once.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <variant>

#include "base/os/channel.h"

namespace kiv::os {

class Semaphore {
  using Holders = Channel<std::monostate>;

  struct Release {
    void operator()(Holders* holders) const { std::ignore = holders->receive(); }
  };

 public:
  // Given back when it is dropped, which must be before the semaphore is.
  using Permit = std::unique_ptr<Holders, Release>;

  explicit Semaphore(std::size_t permits) : holders_(permits) {}

  // Null if none came free by the deadline.
  [[nodiscard]] Permit acquire(Deadline deadline = Deadline::never()) {
    const bool granted = holders_.send(std::monostate(), deadline) == Sent::accepted;
    return Permit(granted ? &holders_ : nullptr);
  }

 private:
  Holders holders_;
};

}  // namespace kiv::os
