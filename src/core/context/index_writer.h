// The one writer of the project index. It derives an endpoint's projects from the directories of
// its sessions, the directory in its record, and the project branches that hold its context.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/os/clock.h"
#include "base/os/stop_flag.h"
#include "core/context/directory_cache.h"
#include "core/context/index_stats.h"
#include "core/context/invalidation.h"
#include "core/context/project_index.h"
#include "core/home/info.h"
#include "core/home/perch.h"

namespace kiv::context {

// The body of the writer's thread: a cycle at the start, one after each burst of invalidations, and
// a full one now and then. The KIV_PROJINDEX_* variables set the intervals, or turn it off.
void run_index_writer(const Home& home, const os::Clock& clock, const os::StopFlag& stop);

enum class Cycle { on_demand, periodic };

struct CycleReport {
  CycleCounters counters;
  bool published = false;  // Otherwise nothing had changed, and the index was left alone.
};

// For one thread. It starts from the index on the disk, if that is usable.
class WriterEngine {
 public:
  WriterEngine(Home home, const os::Clock& clock);

  // Derives the named endpoints anew; all of them in a periodic cycle, or when a project branch has
  // moved. It writes the statistics whatever the outcome. After a failure the index stands as it
  // was, and the next cycle makes up for this one.
  Result<CycleReport> reconcile(const Coalesced& scopes, Cycle cycle = Cycle::on_demand);

  // Says in the statistics that a cycle is coming.
  void announce_refresh();

  const IndexWriterStats& stats() const { return stats_; }

 private:
  struct BranchScan {
    std::string tip;
    std::set<std::string> context_ids;  // The endpoints that have a context file there.
  };

  Result<CycleReport> run_cycle(std::uint64_t now_ms);
  Result<> scan_project_branches(const BranchStore& store, std::span<const BranchTip> tips,
                                 CycleCounters& counters);
  ProjectIndex derive_index(bool full, std::span<const BranchTip> tips, std::uint64_t now_ms);
  std::vector<ProjectRefEntry> derive_refs(const home::Perch& perch, const home::InfoJson& info,
                                           std::span<const BranchTip> tips);
  void adopt(ProjectIndex index);

  Home home_;
  const os::Clock& clock_;
  IndexWriterStats stats_{.pending_refresh = true};
  std::optional<ProjectIndex> index_;  // As it stands on the disk.
  bool needs_repair_ = false;
  // What has been asked for and is not published yet.
  std::set<std::string> owed_endpoints_;
  bool owed_directories_ = false;
  bool owed_full_pass_ = false;
  DirectoryCache directories_;
  std::map<std::string, BranchScan> branch_scans_;  // By branch.
};

}  // namespace kiv::context
