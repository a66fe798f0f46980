#include "core/context/sync_merge.h"

#include <algorithm>
#include <set>

#include "base/os/file.h"
#include "base/text/quote.h"
#include "core/context/conflicts.h"
#include "core/context/marker.h"
#include "core/context/worktree_files.h"

namespace kiv::context {
namespace {

struct Incoming {
  std::string commit;
  std::vector<TreeEntry> files;  // Those with safe names.
  bool can_be_checked_out;       // It has no others.
};

struct File {
  std::string name;
  std::string bytes;
};

// What becomes of the incoming files that differ from ours.
struct Plan {
  std::vector<File> taken;
  std::vector<File> conflicting;
  std::vector<std::string> kept_local;
};

Result<Incoming> inspect(const BranchStore& store, const std::string& branch,
                         const std::string& commit) {
  if (!is_commit_id(commit)) return fail(ErrorKind::invalid_input, "not a commit id: {}", commit);
  std::vector<TreeEntry> files = KIV_TRY(store.tree_at(commit));
  for (const TreeEntry& file : files) {
    if (file.is_regular) continue;
    return fail(ErrorKind::invalid_data, "not a regular file in {}: {}", branch,
                text::quote(file.path));
  }
  const std::size_t unsafe =
      std::erase_if(files, [](const TreeEntry& file) { return !is_safe_name(file.path); });
  return Incoming{commit, std::move(files), unsafe == 0};
}

// A file without a marker has the empty vector.
Marker marker_of(std::string_view bytes) { return Marker::parse_content(bytes).value_or(Marker{}); }

// Whether the file that a record belongs to has, here, already seen all that the record holds.
bool is_covered(const Path& worktree, const std::set<std::string>& names, const File& record) {
  const auto name = std::ranges::find_if(
      names, [&](const std::string& file) { return is_conflict_record_of(record.name, file); });
  if (name == names.end()) return false;
  const auto ours = Marker::parse_content(read_in_worktree(worktree, *name).value_or(""));
  if (!ours) return false;
  const VectorOrder order = VersionVector::compare(ours->vector, marker_of(record.bytes).vector);
  return order == VectorOrder::equal || order == VectorOrder::newer;
}

// None when there is nothing to do about the file.
std::optional<MergeDecision> decide(const Path& worktree, const std::set<std::string>& names,
                                    const File& theirs) {
  const auto ours = read_in_worktree(worktree, theirs.name);
  if (is_conflict_record(theirs.name)) {
    if (ours) return std::nullopt;
    if (is_covered(worktree, names, theirs)) return MergeDecision::keep_local;
  }
  if (!ours) return MergeDecision::take_incoming;
  if (ours == theirs.bytes) return std::nullopt;
  return decide_merge(marker_of(*ours), marker_of(theirs.bytes));
}

// The files, on either side, that a conflict record may belong to.
Result<std::set<std::string>> names_on_both_sides(const BranchStore& store, const std::string& head,
                                                  const Incoming& incoming) {
  const std::vector<std::string> ours = KIV_TRY(store.ls_files_at(head));
  std::set<std::string> names(ours.begin(), ours.end());
  for (const TreeEntry& file : incoming.files) names.insert(file.path);
  std::erase_if(names, is_conflict_record);
  return names;
}

Result<Plan> plan_merge(const BranchStore& store, const Path& worktree, const std::string& head,
                        const Incoming& incoming) {
  const std::set<std::string> names = KIV_TRY(names_on_both_sides(store, head, incoming));
  auto contents = KIV_TRY(store.read_all(incoming.files));
  Plan plan;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    File theirs{incoming.files[i].path, std::move(contents[i]).value_or("")};
    const auto decision = decide(worktree, names, theirs);
    if (decision == MergeDecision::take_incoming) {
      plan.taken.push_back(std::move(theirs));
    } else if (decision == MergeDecision::conflict) {
      plan.conflicting.push_back(std::move(theirs));
    } else if (decision == MergeDecision::keep_local) {
      plan.kept_local.push_back(std::move(theirs.name));
    }
  }
  return plan;
}

Result<> retire_records_superseded_by(const Path& worktree, const File& file) {
  const VersionVector vector = marker_of(file.bytes).vector;
  for (const Path& record : list_conflicts(worktree, file.name)) {
    const auto bytes = read_in_worktree(worktree, record.lexically_relative(worktree).native());
    if (bytes && VersionVector::compare(vector, marker_of(*bytes).vector) == VectorOrder::newer) {
      KIV_TRY(os::remove_file(record));
    }
  }
  return {};
}

// The lock is held throughout, so no commit can come between our look at a file and its change.
Result<> merge(const BranchStore& store, const LockedWorktree& worktree, const Incoming& incoming,
               ApplyReport& report) {
  const std::string head = KIV_TRY(worktree.head());
  const Plan plan = KIV_TRY(plan_merge(store, worktree.path(), head, incoming));
  report.kept_local = plan.kept_local;
  for (const File& file : plan.taken) report.updated.push_back(file.name);
  for (const File& file : plan.conflicting) {
    KIV_TRY(record_conflict(worktree, file.name, file.bytes));
    report.conflicts.push_back(file.name);
  }

  if (incoming.can_be_checked_out && plan.kept_local.empty() && plan.conflicting.empty() &&
      KIV_TRY(store.is_ancestor(head, incoming.commit))) {
    return worktree.fast_forward(incoming.commit);
  }
  for (const File& file : plan.taken) {
    KIV_TRY(write_in_worktree(worktree.path(), file.name, file.bytes));
    if (!is_conflict_record(file.name))
      KIV_TRY(retire_records_superseded_by(worktree.path(), file));
  }
  const std::string message = fmt::format("sync merge {} <- {:.8}", report.branch, incoming.commit);
  report.merge_commit = KIV_TRY(worktree.merge_commit(incoming.commit, message));
  return {};
}

}  // namespace

Result<ApplyReport> apply_fetched(const ContextStore& store, const std::string& branch,
                                  const std::string& fetched) {
  const BranchStore& branches = store.branch_store();
  const Path worktree = KIV_TRY(worktree_of_branch(store.root(), branch));
  const Incoming incoming = KIV_TRY(inspect(branches, branch, fetched));
  const auto tip = KIV_TRY(branches.tip(branch));
  ApplyReport report{.branch = branch, .created = !tip};

  // A new branch that git would refuse to check out starts empty instead, and is merged into.
  const bool adopt = !tip && incoming.can_be_checked_out;
  if (adopt) KIV_TRY(branches.branch_at(branch, fetched));
  KIV_TRY(branches.ensure_worktree(branch, worktree));
  if (adopt) {
    for (const TreeEntry& file : incoming.files) report.updated.push_back(file.path);
  } else if (!tip || !KIV_TRY(branches.is_ancestor(fetched, *tip))) {
    const LockedWorktree locked = KIV_TRY(branches.lock_worktree(worktree));
    KIV_TRY(merge(branches, locked, incoming, report));
  }
  return report;
}

}  // namespace kiv::context
