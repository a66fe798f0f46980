/*
 * Maps the index writer's statistics to JSON and keeps them in one file beside the index. The
 * shapes tie each key to its member and serve both directions: write_stats_at saves through them
 * and read_stats_at loads through them, so a key renamed here no longer matches files already
 * written.
 */
#include "core/context/index_stats.h"

#include <tuple>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "core/context/project_index.h"

namespace kiv::context {

// The counters belong together: an object that lacks one of them is damaged, not partly filled.
const json::Shape<CycleCounters>& shape_of(json::For<CycleCounters>) {
  static const json::Shape<CycleCounters> shape{
      json::required("branch_enumerations", &CycleCounters::branch_enumerations),
      json::required("tree_scans", &CycleCounters::tree_scans),
      json::required("derivations", &CycleCounters::derivations),
  };
  return shape;
}

// A key that is absent leaves its member at the default, so a file without some of the newer keys
// still loads. The shape is built on the first call and lives as long as the program, which keeps
// the reference good.
const json::Shape<IndexWriterStats>& shape_of(json::For<IndexWriterStats>) {
  static const json::Shape<IndexWriterStats> shape{
      json::defaulted("generated_ms", &IndexWriterStats::generated_ms),
      json::defaulted("source_generation", &IndexWriterStats::source_generation),
      json::defaulted("pending_refresh", &IndexWriterStats::pending_refresh),
      json::defaulted("last_run_ms", &IndexWriterStats::last_run_ms),
      json::defaulted("last_duration_ms", &IndexWriterStats::last_duration_ms),
      json::optional("last_error", &IndexWriterStats::last_error),
      json::defaulted("endpoints", &IndexWriterStats::endpoints),
      json::defaulted("projects", &IndexWriterStats::projects),
      json::defaulted("cwds", &IndexWriterStats::cwds),
      json::defaulted("cwd_cache_hits", &IndexWriterStats::cwd_cache_hits),
      json::defaulted("cwd_cache_misses", &IndexWriterStats::cwd_cache_misses),
      json::defaulted("stale_reads", &IndexWriterStats::stale_reads),
      json::defaulted("repairs", &IndexWriterStats::repairs),
      json::defaulted("last_cycle", &IndexWriterStats::last_cycle),
      json::defaulted("cumulative", &IndexWriterStats::cumulative),
  };
  return shape;
}

Path stats_path(const Home& home) { return index_dir(home) / "project-index-stats.json"; }

std::optional<IndexWriterStats> read_stats_at(const Path& path) {
  return json::load_if_readable<IndexWriterStats>(path);
}

// The result is dropped on purpose: statistics that cannot be saved must not fail the cycle they
// describe.
void write_stats_at(const Path& path, const IndexWriterStats& stats) {
  std::ignore = json::save_store({.path = path, .layout = json::Layout::compact}, stats);
}

}  // namespace kiv::context
