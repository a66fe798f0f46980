// Writes one context file, under a marker that says who wrote it and on top of which version.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context/marker.h"
#include "core/home/home.h"

namespace kiv::live {

struct ContextWrite {
  context::MarkerSource source = context::MarkerSource::llm;
  std::uint64_t now_ms = 0;
  std::uint64_t window_ms = 0;      // For so long a direct write holds against the psyche's.
  context::VersionVector incoming;  // Other versions that this text takes into account.
};

struct WriteOutcome {
  bool written = false;
  std::uint64_t routed_at_ms = 0;  // Of the text that the file now holds.

  bool operator==(const WriteOutcome&) const = default;
};

// Commits nothing, and takes no lock.
Result<WriteOutcome> write_context_joined(const Home& home, const Path& file, std::string_view text,
                                          const ContextWrite& write);

}  // namespace kiv::live
