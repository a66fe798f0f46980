#include "service/broker/inject_floor.h"

#include <utility>

#include "base/os/output.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t most_bytes_kept = std::size_t{16} << 20;
// A program that reads none of its input for this long is taken for one that never will.
constexpr auto room_wait = 5s;

}  // namespace

Result<> InjectFloor::type(std::string bytes) {
  const std::lock_guard lock(mutex_);
  if (!is_held_) return input_.enqueue_record({std::move(bytes)});
  if (buffer_.size() + bytes.size() > most_bytes_kept) {
    return fail(ErrorKind::would_block, "too much input waits behind a message");
  }
  buffer_ += bytes;
  return {};
}

// The floor stays held until it is found empty, so that what is typed meanwhile follows in order.
void InjectFloor::release() {
  const os::Deadline deadline = room_wait;
  while (true) {
    std::unique_lock lock(mutex_);
    if (buffer_.empty()) {
      is_held_ = false;
      return;
    }
    std::string kept = std::exchange(buffer_, {});
    lock.unlock();
    const std::size_t size = kept.size();
    if (const Result<> queued = input_.enqueue_record({std::move(kept)}, deadline); !queued) {
      os::report("INJECT_HELD_INPUT_LOST:{}: {} byte(s) typed during a message were dropped: {}",
                 endpoint_, size, queued.error());
    }
  }
}

InjectFloor::Hold::Hold(InjectFloor& floor) : floor_(floor) {
  const std::lock_guard lock(floor_.mutex_);
  floor_.is_held_ = true;
}

InjectFloor::Hold::~Hold() { floor_.release(); }

}  // namespace kiv::broker
