// The first line of a context file, which says where its text came from:
//
//   <!-- kiv:source=llm kiv:routed_at_ms=1700000000000 kiv:node=ab12 kiv:vector=ab12:7 -->
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/version_vector.h"

namespace kiv::context {

enum class MarkerSource { direct, llm };

struct Marker {
  MarkerSource source = MarkerSource::llm;
  std::uint64_t routed_at_ms = 0;
  std::optional<std::string> node;  // The one that wrote the text.
  VersionVector vector;

  // None without a valid source and routing time. Unknown words are ignored.
  static std::optional<Marker> parse(std::string_view line);
  // The marker on a file's first line.
  static std::optional<Marker> parse_content(std::string_view content);
  // Without a line ending.
  std::string render() const;

  bool operator==(const Marker&) const = default;
};

enum class MergeDecision { take_incoming, keep_local, conflict };

// For two copies that differ, which is why equal vectors are a conflict.
MergeDecision decide_merge(const std::optional<Marker>& local, const Marker& incoming);

}  // namespace kiv::context
