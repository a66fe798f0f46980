#include "service/broker/inject_floor.h"

#include <tuple>
#include <utility>

namespace kiv::broker {
namespace {

constexpr std::size_t most_bytes_kept = std::size_t{16} << 20;

}  // namespace

Result<> InjectFloor::type(std::string bytes) {
  const std::lock_guard lock(mutex_);
  if (!is_held_) return input_->enqueue_record({std::move(bytes)});
  if (buffer_.size() + bytes.size() > most_bytes_kept) {
    return fail(ErrorKind::would_block, "too much input waits behind a message");
  }
  buffer_ += bytes;
  return {};
}

InjectFloor::Hold::Hold(InjectFloor& floor) : floor_(floor) {
  const std::lock_guard lock(floor_.mutex_);
  floor_.is_held_ = true;
}

InjectFloor::Hold::~Hold() {
  const std::lock_guard lock(floor_.mutex_);
  floor_.is_held_ = false;
  if (floor_.buffer_.empty()) return;
  std::ignore = floor_.input_->enqueue_record({std::exchange(floor_.buffer_, {})});
}

}  // namespace kiv::broker
