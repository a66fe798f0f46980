// The ids by which a node that receives an operation of this node's commands knows a repeat of it:
// "<this node>:cli:<number>". Receivers remember them for good, so no number is given out twice:
// a command draws one from the counter, and a process that lives long draws a block at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/home/home.h"
#include "core/protocol/ids.h"
#include "core/trust/epoch.h"

namespace kiv::trust {

struct OpId {
  std::uint64_t number = 0;
  std::string text;
};

// The counter that every process of the node draws from.
EpochSource cli_op_counter(const Home& home);

OpId cli_op_id(const NodeId& node, std::uint64_t number);

// The id in a text that cli_op_id wrote; none for any other text.
std::optional<OpId> read_cli_op_id(std::string_view text);

// Hands out ids from blocks drawn off the counter, one thread at a time. A block that a crash
// leaves half used is skipped for good; the processes that draw one at a time go on beyond it.
class OpIdBlocks {
 public:
  OpIdBlocks(const Home& home, NodeId node)
      : counter_(cli_op_counter(home)), node_(std::move(node)) {}

  Result<OpId> next();

 private:
  static constexpr std::uint64_t block = 256;

  EpochSource counter_;
  const NodeId node_;
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::uint64_t end_ = 0;  // Past the block's last.
};

}  // namespace kiv::trust
