#include "core/trust/op_ids.h"

#include "base/os/clock.h"

namespace kiv::trust {

EpochSource cli_op_counter(const Home& home) {
  return EpochSource::load_from(home.identity_dir() / "cli-ops.json");
}

OpId cli_op_id(const NodeId& node, std::uint64_t number) {
  return {number, fmt::format("{}:cli:{}", node, number)};
}

Result<OpId> OpIdBlocks::next() {
  const std::lock_guard lock(mutex_);
  if (next_ == end_) {
    // Receivers remember every id they took, so a damaged counter goes on from the clock.
    next_ = KIV_TRY(counter_.reserve(block, /*if_damaged=*/os::now_ms()));
    end_ = next_ + block;
  }
  return cli_op_id(node_, next_++);
}

}  // namespace kiv::trust
