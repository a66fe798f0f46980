// Orders the copies of one file that different nodes wrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kiv::context {

enum class VectorOrder { equal, newer, older, concurrent };

struct VersionVector {
  std::map<std::string, std::uint64_t> counters;  // By node.

  // "a:1,b:2". A pair that does not parse is skipped.
  static VersionVector parse(std::string_view text);
  std::string render() const;

  // Raises the node's counter to the value; it never falls.
  void bump(std::string_view node, std::uint64_t value);

  // The greater counter of each node.
  static VersionVector join(VersionVector a, const VersionVector& b);
  // How `a` stands to `b`. A node that only one of them has puts that one ahead, even at 0.
  static VectorOrder compare(const VersionVector& a, const VersionVector& b);

  bool operator==(const VersionVector&) const = default;
};

}  // namespace kiv::context
