/*
 * Keeps one counter per node and derives from two such maps whether one copy of a file covers the
 * other. compare asks the same question in both directions, and join builds on bump, so merged
 * counters never fall.
 */
#include "core/context/version_vector.h"

#include <algorithm>

#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::context {
namespace {

bool is_ahead_somewhere(const VersionVector& a, const VersionVector& b) {
  return std::ranges::any_of(a.counters, [&](const auto& mine) {
    const auto theirs = b.counters.find(mine.first);
    return theirs == b.counters.end() || mine.second > theirs->second;
  });
}

}  // namespace

VersionVector VersionVector::parse(std::string_view text) {
  VersionVector vector;
  for (const std::string_view piece : text::split(text, ",")) {
    // Splits at the last colon, so a node name may hold colons itself: "x:y:3" is node "x:y" at 3.
    const auto pair = text::rsplit_once(piece, ":");
    if (!pair) continue;
    const std::string node(text::trim(pair->before));
    const auto count = text::parse_unsigned(text::trim(pair->after));
    // A repeated node keeps its last count, not its greatest: "a:5,a:2" gives 2.
    if (count && !node.empty()) vector.counters[node] = *count;
  }
  return vector;
}

std::string VersionVector::render() const {
  std::vector<std::string> pairs;
  for (const auto& [node, count] : counters) pairs.push_back(fmt::format("{}:{}", node, count));
  return text::join(pairs, ",");
}

void VersionVector::bump(std::string_view node, std::uint64_t value) {
  // A new node starts at 0 and is stored even for value 0, which matters to compare.
  std::uint64_t& counter = counters[std::string(node)];
  counter = std::max(counter, value);
}

VersionVector VersionVector::join(VersionVector a, const VersionVector& b) {
  for (const auto& [node, count] : b.counters) a.bump(node, count);
  return a;
}

// For a:3 against a:2,b:1 both directions hold, giving concurrent.
VectorOrder VersionVector::compare(const VersionVector& a, const VersionVector& b) {
  const bool behind = is_ahead_somewhere(b, a);
  if (is_ahead_somewhere(a, b)) return behind ? VectorOrder::concurrent : VectorOrder::newer;
  return behind ? VectorOrder::older : VectorOrder::equal;
}

}  // namespace kiv::context
