/*
 * Packs the branches a requester lacks into a git bundle, and takes a received bundle into a ref
 * namespace apart from the local branches. Both directions match a peer's names against lists of
 * refs, so a name goes into a git command only once it is known as a context branch.
 */
#include "core/context/bundle.h"

#include <set>

#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/context/layout.h"

namespace kiv::context {
namespace {

constexpr std::string_view sync_namespace = "refs/kiv-sync/";

Result<std::map<std::string, std::string>> tips_by_name(const BranchStore& store,
                                                        std::string_view prefix) {
  std::vector<BranchTip> listed = KIV_TRY(store.tips_under(prefix));
  std::map<std::string, std::string> tips;
  for (BranchTip& tip : listed) tips.emplace(std::move(tip.name), std::move(tip.commit));
  return tips;
}

Result<std::set<std::string>> context_branches_in(const BranchStore& store, const Path& bundle) {
  const GitOutput heads = KIV_TRY(store.git({"bundle", "list-heads", bundle}));
  std::set<std::string> names;
  for (const std::string_view line : text::lines(heads.out)) {
    const auto head = text::split_once(line, " ");
    // Tags and HEAD do not begin with refs/heads/ and drop out here.
    const auto name = head ? text::strip_prefix(head->after, branch_ref("")) : std::nullopt;
    if (name && is_context_branch(*name)) names.emplace(*name);
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>> create_bundle(const BranchStore& store, const Path& bundle,
                                               std::span<const BundleRequest> requests) {
  auto unrequested = KIV_TRY(tips_by_name(store, branch_ref("")));
  const Path file = KIV_TRY(os::absolute(bundle));
  GitArgs command{"bundle", "create", file};
  std::vector<std::string> included;
  for (const auto& [branch, have] : requests) {
    // Extracting removes the branch from the map, so a second request for it finds nothing and it
    // is bundled at most once.
    const auto tip = unrequested.extract(branch);
    if (!tip || !is_context_branch(branch) || have == tip.mapped()) continue;
    // A tip this store does not know cannot be excluded, so the branch is then sent with its whole
    // history.
    if (have && KIV_TRY(store.has_commit(*have))) {
      // The requester is ahead of us, and git refuses to make a bundle of nothing.
      if (KIV_TRY(store.is_ancestor(tip.mapped(), *have))) continue;
      // Leaves out that commit and all its ancestors, which makes it a prerequisite for whoever
      // fetches the bundle.
      command.push_back('^' + *have);
    }
    command.push_back(branch_ref(branch));
    included.push_back(branch);
  }
  if (!included.empty()) KIV_TRY(store.git(std::move(command)));
  return included;
}

Result<std::map<std::string, std::string>> fetch_bundle(const BranchStore& store,
                                                        const Path& bundle) {
  const Path file = KIV_TRY(os::absolute(bundle));
  // Listing fails for a file that is no bundle, so fetch is not reached with, say, a "gitdir:"
  // file, which it could follow to a repository.
  const std::set<std::string> names = KIV_TRY(context_branches_in(store, file));
  if (names.empty()) return {};

  std::string refspecs;
  for (const std::string& name : names) {
    // Gives lines such as "refs/heads/a-bob:refs/kiv-sync/a-bob".
    refspecs += fmt::format("{}:{}{}\n", branch_ref(name), sync_namespace, name);
  }
  const WorktreeLock lock = KIV_TRY(store.lock_repository(LockMode::shared));
  // A peer's tag would stand in for our branch of the same name.
  KIV_TRY(store.git({"fetch", "--force", "--no-tags", "--stdin", file}, refspecs));
  auto tips = KIV_TRY(tips_by_name(store, sync_namespace));
  // The namespace still holds refs from earlier fetches, which say nothing about this bundle.
  std::erase_if(tips, [&](const auto& tip) { return !names.contains(tip.first); });
  return tips;
}

}  // namespace kiv::context
