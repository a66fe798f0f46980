#include "core/trust/op_ids.h"

#include <charconv>

#include "base/os/clock.h"

namespace kiv::trust {

EpochSource cli_op_counter(const Home& home) {
  return EpochSource::load_from(home.identity_dir() / "cli-ops.json");
}

OpId cli_op_id(const NodeId& node, std::uint64_t number) {
  return {number, fmt::format("{}:cli:{}", node, number)};
}

std::optional<OpId> read_cli_op_id(std::string_view text) {
  constexpr std::string_view infix = ":cli:";
  const std::size_t at = text.rfind(infix);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view digits = text.substr(at + infix.size());
  std::uint64_t number = 0;
  const char* const last = digits.data() + digits.size();
  const auto [end, error] = std::from_chars(digits.data(), last, number);
  if (error != std::errc{} || end != last) return std::nullopt;
  return OpId{number, std::string(text)};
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
