// What the index writer tells of its work, in a file beside the index, for `kiv node status`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::context {

struct CycleCounters {
  std::uint64_t branch_enumerations = 0;
  std::uint64_t tree_scans = 0;   // Project branches whose files were listed.
  std::uint64_t derivations = 0;  // Directories whose project was asked of git.

  bool operator==(const CycleCounters&) const = default;
};

// Sums run from the writer's start.
struct IndexWriterStats {
  std::uint64_t generated_ms = 0;  // These two are the published index's.
  std::string source_generation;
  bool pending_refresh = false;  // Something is owed that no successful cycle has done yet.
  std::uint64_t last_run_ms = 0;
  std::uint64_t last_duration_ms = 0;
  std::optional<std::string> last_error;  // Until the next successful cycle.
  std::uint64_t endpoints = 0;
  std::uint64_t projects = 0;  // The distinct current projects of those endpoints.
  std::uint64_t cwds = 0;      // The size of the directory cache.
  std::uint64_t cwd_cache_hits = 0;
  std::uint64_t cwd_cache_misses = 0;
  std::uint64_t stale_reads = 0;  // Failed cycles.
  std::uint64_t repairs = 0;      // 1 once an index that was unusable at the start is replaced.
  CycleCounters last_cycle;       // These two count successful cycles only.
  CycleCounters cumulative;

  bool operator==(const IndexWriterStats&) const = default;
};

const json::Shape<CycleCounters>& shape_of(json::For<CycleCounters>);
const json::Shape<IndexWriterStats>& shape_of(json::For<IndexWriterStats>);

Path stats_path(const Home& home);
// None when the file is absent, unreadable or damaged.
std::optional<IndexWriterStats> read_stats_at(const Path& path);
// A failure leaves the previous file, and is ignored.
void write_stats_at(const Path& path, const IndexWriterStats& stats);

}  // namespace kiv::context
