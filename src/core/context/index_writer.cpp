/*
 * Keeps the published index of endpoints and their projects up to date. run_index_writer polls the
 * invalidation inbox and hands what it drains to WriterEngine::reconcile, which notes it as owed
 * and runs a cycle. The cycle lists the project branches, scans those that moved, derives entries
 * from session logs and branches, publishes the index and only then clears what was owed. After a
 * failed cycle the debts stay, and the next one takes them up. Each reconcile ends by writing the
 * statistics.
 */
#include "core/context/index_writer.h"

#include <algorithm>
#include <tuple>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/thread.h"
#include "base/text/split.h"
#include "core/context/layout.h"
#include "core/home/perch.h"
#include "core/home/sessions_log.h"

namespace kiv::context {
namespace {

struct Sighting {
  std::string directory;
  const char* source;
};

// The directories in which the endpoint has worked, the latest first and each once.
std::vector<Sighting> sightings_of(const home::Perch& perch, const home::InfoJson& info) {
  std::vector<Sighting> sightings;
  const auto add = [&](const std::optional<std::string>& directory, const char* source) {
    if (directory && std::ranges::count(sightings, *directory, &Sighting::directory) == 0) {
      sightings.push_back({*directory, source});
    }
  };
  // The log runs from old to new, hence the walk backwards. add keeps the first sighting of a
  // directory, so a later session decides its rank, and the origin comes last.
  const std::vector<home::SessionEntry> log = home::sessions_log::read_all(perch);
  for (auto entry = log.rbegin(); entry != log.rend(); ++entry) add(entry->cwd, "session-cwd");
  add(info.cwd, "origin-cwd");
  return sightings;
}

EndpointProject entry_of(std::vector<ProjectRefEntry> refs, std::uint64_t now_ms) {
  if (refs.empty()) return {.updated_ms = now_ms};
  // A copy, since refs itself is moved into the entry in the next statement.
  const ProjectRefEntry current = refs.front();
  return {current.id, current.display, current.source, now_ms, std::move(refs)};
}

std::set<std::string> endpoints_with_context(std::span<const std::string> files) {
  std::set<std::string> ids;
  for (const std::string& file : files) {
    // "bob/project-context.md" gives bob; "bob/draft.md" gives nothing.
    const auto halves = text::split_once(file, "/");
    if (halves && halves->after == project_context_name) ids.emplace(halves->before);
  }
  return ids;
}

// The writer creates no store: without one there are no branches.
Result<std::optional<BranchStore>> open_store_if_present(const Home& home) {
  const Path repository = seed_git_dir(home.tracked_dir());
  if (!os::exists(repository)) return std::nullopt;
  auto store = BranchStore::open_or_init(repository);
  if (!store) return fail(with_context("branch store open", store.error()));
  return *std::move(store);
}

// The newest first.
Result<std::vector<BranchTip>> project_tips(const BranchStore& store) {
  auto tips = store.branch_tips_by_recency();
  if (!tips) return fail(with_context("branch enumeration", tips.error()));
  // Keeps p-tool and drops a-bob. The order of the rest stays, and derive_refs relies on it.
  std::erase_if(*tips,
                [](const BranchTip& tip) { return !tip.name.starts_with(project_branch_prefix); });
  return tips;
}

os::Duration env_ms(std::string_view name, std::uint64_t otherwise) {
  return os::from_ms(os::env_unsigned(name).value_or(otherwise));
}

}  // namespace

void run_index_writer(const Home& home, const os::Clock& clock, const os::StopFlag& stop) {
  if (os::env("KIV_PROJINDEX_DISABLE")) return;
  const os::Duration poll = env_ms("KIV_PROJINDEX_POLL_MS", 500);
  const os::Duration debounce = env_ms("KIV_PROJINDEX_DEBOUNCE_MS", 250);
  const os::Duration period = env_ms("KIV_PROJINDEX_PERIODIC_MS", 300'000);
  const Path inbox = invalidations_dir(home);

  // A failed cycle is in the statistics, which is where people look.
  WriterEngine engine(home, clock);
  engine.announce_refresh();
  // Takes up requests that came while no writer was running.
  std::ignore = engine.reconcile(coalesce(drain_at(inbox)));
  os::release_stack_below();

  for (os::Duration until_periodic = period; stop.sleep(poll);) {
    // Time is counted in polls. With the defaults of 500 and 300000 ms, the 600th round is
    // periodic; the time spent in debouncing and in cycles is not counted.
    const bool periodic = until_periodic <= poll;
    until_periodic = periodic ? period : until_periodic - poll;
    if (pending_at(inbox)) {
      // Waits so that a burst of requests is drained as one. When stopped here, the requests stay
      // in the inbox for the next start.
      if (!stop.sleep(debounce)) return;
      engine.announce_refresh();
    } else if (!periodic) {
      continue;
    }
    const std::vector<InvalScope> scopes = drain_at(inbox);
    if (periodic || !scopes.empty()) {
      std::ignore =
          engine.reconcile(coalesce(scopes), periodic ? Cycle::periodic : Cycle::on_demand);
      os::release_stack_below();  // What a cycle grew, it gives back until the next.
    }
  }
}

WriterEngine::WriterEngine(Home home, const os::Clock& clock)
    : home_(std::move(home)), clock_(clock) {
  IndexRead read = read_index(home_);
  if (read.outcome == IndexRead::Outcome::loaded) {
    // A loaded index whose fingerprint still fits spares the first cycle a full pass. In the other
    // cases index_ stays empty, which forces one.
    adopt(std::move(read.index));
  } else {
    // A missing index is a normal first start and no repair.
    needs_repair_ = read.outcome != IndexRead::Outcome::missing;
  }
}

void WriterEngine::announce_refresh() {
  // Written before the cycle runs, so that a reader of the statistics can see that work is under
  // way.
  stats_.pending_refresh = true;
  write_stats_at(stats_path(home_), stats_);
}

Result<CycleReport> WriterEngine::reconcile(const Coalesced& scopes, Cycle cycle) {
  const os::Instant started = clock_.instant();
  const std::uint64_t now_ms = clock_.now_ms();
  for (const std::string& directory : scopes.cwds) directories_.forget(directory);
  // Debts are added to those of failed cycles, never replaced. scopes.global needs no note,
  // because every cycle compares the branch tips anyway.
  owed_endpoints_.insert(scopes.endpoints.begin(), scopes.endpoints.end());
  owed_directories_ |= !scopes.cwds.empty();
  owed_full_pass_ |= cycle == Cycle::periodic;

  const Result<CycleReport> report = run_cycle(now_ms);
  stats_.cwd_cache_hits = directories_.hits();
  stats_.cwd_cache_misses = directories_.misses();
  stats_.pending_refresh = !report;
  if (report) {
    stats_.last_run_ms = now_ms;
    stats_.last_duration_ms = os::to_ms(clock_.instant() - started);
    stats_.last_error.reset();
    stats_.cwds = directories_.size();
    stats_.last_cycle = report->counters;
    stats_.cumulative.branch_enumerations += report->counters.branch_enumerations;
    stats_.cumulative.tree_scans += report->counters.tree_scans;
    stats_.cumulative.derivations += report->counters.derivations;
  } else {
    // A failure is dated by its end, a success by its start. The duration, the counters and cwds
    // remain those of the last success.
    stats_.last_run_ms = clock_.now_ms();
    stats_.last_error = report.error().text;
    ++stats_.stale_reads;
  }
  write_stats_at(stats_path(home_), stats_);
  return report;
}

Result<CycleReport> WriterEngine::run_cycle(std::uint64_t now_ms) {
  const std::optional<BranchStore> store = KIV_TRY(open_store_if_present(home_));
  std::vector<BranchTip> tips;
  if (store) tips = KIV_TRY(project_tips(*store));
  CycleCounters counters{.branch_enumerations = store ? 1U : 0U};

  // Without an index, or when a project branch came, went or moved, any endpoint may be affected,
  // so all are derived again.
  const bool full =
      owed_full_pass_ || !index_ || index_->source_generation != fingerprint_tips(tips);
  // Nothing is owed and no tip has moved: the published index stands and is not written again. The
  // enumeration still counts.
  if (!full && owed_endpoints_.empty() && !owed_directories_) return CycleReport{counters};

  // Has to come before derive_index, since derive_refs expects a scan for every tip.
  if (store) KIV_TRY(scan_project_branches(*store, tips, counters));
  // Only a miss in the directory cache asks git, so the growth in misses is the number of
  // derivations.
  const std::uint64_t misses_before = directories_.misses();
  ProjectIndex index = derive_index(full, tips, now_ms);
  counters.derivations = directories_.misses() - misses_before;

  // Failing here leaves index_ and all debts as they were, so the next cycle does the work again.
  if (const auto written = write_index_at(index_path(home_), index); !written) {
    return fail(with_context("publish", written.error()));
  }
  adopt(std::move(index));
  if (std::exchange(needs_repair_, false)) ++stats_.repairs;
  owed_endpoints_.clear();
  owed_directories_ = owed_full_pass_ = false;
  return CycleReport{counters, true};
}

Result<> WriterEngine::scan_project_branches(const BranchStore& store,
                                             std::span<const BranchTip> tips,
                                             CycleCounters& counters) {
  // Forgets the scans of branches that no longer exist.
  std::erase_if(branch_scans_, [&](const auto& scan) {
    return std::ranges::count(tips, scan.first, &BranchTip::name) == 0;
  });
  for (const auto& [branch, commit] : tips) {
    // A new branch gets an empty scan, whose tip matches no commit. If the listing fails, the old
    // tip stays, and the next cycle tries again.
    BranchScan& scan = branch_scans_[branch];
    if (scan.tip == commit) continue;
    // Listed by commit and not by name, so the files belong to the tip noted with them even if the
    // branch moves meanwhile.
    const auto files = store.ls_files_at(commit);
    if (!files) return fail(with_context("tree scan " + branch, files.error()));
    scan = {commit, endpoints_with_context(*files)};
    ++counters.tree_scans;
  }
  return {};
}

ProjectIndex WriterEngine::derive_index(bool full, std::span<const BranchTip> tips,
                                        std::uint64_t now_ms) {
  // A full pass starts from nothing, which drops endpoints that are gone. A partial one keeps the
  // entries of endpoints that are not owed.
  ProjectIndex index = full ? ProjectIndex{} : index_.value_or(ProjectIndex{});
  index.generated_ms = now_ms;
  index.source_generation = fingerprint_tips(tips);
  // An owed endpoint whose perch has gone or whose info cannot be read is not added again below,
  // and so leaves the index.
  for (const std::string& id : owed_endpoints_) index.endpoints.erase(id);
  for (const Path& dir : home::list_subdirectories(home_.fenery_dir())) {
    const auto perch = home::Perch::listed(dir);
    const auto info = home::read_info(perch);
    if (info && (full || owed_endpoints_.contains(info->id.str()))) {
      index.endpoints[info->id.str()] = entry_of(derive_refs(perch, *info, tips), now_ms);
    }
  }
  directories_.copy_into(index.cwds);
  return index;
}

std::vector<ProjectRefEntry> WriterEngine::derive_refs(const home::Perch& perch,
                                                       const home::InfoJson& info,
                                                       std::span<const BranchTip> tips) {
  std::vector<ProjectRefEntry> refs;
  const auto add = [&](ProjectRefEntry ref) {
    // The first ref of a project wins. An endpoint that worked in project tool and also has a file
    // on p-tool gets one ref, with the source of the directory.
    if (std::ranges::count(refs, ref.id, &ProjectRefEntry::id) == 0) refs.push_back(std::move(ref));
  };
  for (const auto& [directory, source] : sightings_of(perch, info)) {
    // Skipped before the cache is asked, so directories of kiv's own home never enter it.
    if (path_under(directory, home_.root())) continue;
    const Project& project = directories_.project_of(directory);
    add({project.id, directory, project.display, source});
  }
  // Branches come after directories, so the most recent branch gives the current project only when
  // no directory did.
  for (const BranchTip& tip : tips) {
    if (!branch_scans_.at(tip.name).context_ids.contains(info.id.str())) continue;
    const std::string project = tip.name.substr(project_branch_prefix.size());
    add({.id = project, .display = project, .source = "context-recency"});
  }
  return refs;
}

void WriterEngine::adopt(ProjectIndex index) {
  // The views point into index, so their number is taken before index is moved. Endpoints on tool,
  // tool and no project count as one project.
  std::set<std::string_view> projects;
  for (const auto& [id, entry] : index.endpoints) {
    if (entry.project_id) projects.insert(*entry.project_id);
  }
  stats_.generated_ms = index.generated_ms;
  stats_.source_generation = index.source_generation;
  stats_.endpoints = index.endpoints.size();
  stats_.projects = projects.size();
  index_ = std::move(index);
}

}  // namespace kiv::context
