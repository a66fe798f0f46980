/*
 * Answers questions about branches, commits and trees, and changes branches and worktrees, by
 * running git inside one repository directory. Queries for which a non-zero exit means "no" go
 * through ask; other runs go through git, where such an exit is an error. Methods that add, move
 * or remove a worktree hold the repository lock exclusively. Those that also need the worktree
 * idle take its own lock first, and every method must keep that order, or two of them could wait
 * for each other forever.
 */
#include "core/context/branch_store.h"

#include "base/os/file.h"
#include "base/text/ascii.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "core/context/repository_init.h"
#include "core/context/worktree_files.h"

namespace kiv::context {
namespace {

constexpr std::string_view heads = "refs/heads/";

GitArgs run_in(const Path& directory, GitArgs args) {
  // Git accepts -C only ahead of the subcommand, so the pair has to go in front.
  args.insert(args.begin(), {"-C", directory});
  return args;
}

// "<mode> <type> <object>\t<path>".
std::optional<TreeEntry> parse_tree_entry(std::string_view record) {
  // Parts at the first tab, so a path that itself holds tabs stays whole.
  const auto halves = text::split_once(record, "\t");
  const auto fields = halves ? text::split(halves->before, " ") : text::Pieces();
  // A piece without a tab, such as an empty one behind the last NUL, has no fields and gives no
  // entry.
  if (fields.size() != 3) return std::nullopt;
  // Git records a file as 100644, or as 100755 if it is executable; a symbolic link has 120000 and
  // a submodule 160000, so neither is regular.
  return TreeEntry{.path = std::string(halves->after),
                   .object = std::string(fields[2]),
                   .is_regular = fields[0] == "100644" || fields[0] == "100755"};
}

// Takes "<object> <type> <size>\n<bytes>\n", or "<object> missing\n", off the front.
Result<std::optional<std::string>> take_batch_answer(std::string_view& answers) {
  const auto answer = text::split_once(answers, "\n");
  // A missing object has no body, so its header line is all there is to consume.
  if (answer && answer->before.ends_with(" missing")) {
    answers = answer->after;
    return std::nullopt;
  }
  const auto size = text::parse_unsigned(answer ? text::split(answer->before, " ").back() : "");
  // The body must be followed by its own newline, hence >= : a body of 11 bytes needs at least 12
  // left. Bytes are taken by this length, so newlines or " missing" inside the content cannot be
  // mistaken for a header.
  if (!size || *size >= answer->after.size()) {
    return fail(ErrorKind::invalid_data, "git cat-file --batch gave a malformed answer");
  }
  answers = answer->after.substr(*size + 1);
  return std::string(answer->after.substr(0, *size));
}

}  // namespace

// An empty branch gives the bare prefix, which callers use to list branches or to strip it from a
// ref.
std::string branch_ref(std::string_view branch) { return fmt::format("{}{}", heads, branch); }

bool is_commit_id(std::string_view text) {
  // A SHA-1 id has 40 hexadecimal digits, a SHA-256 id 64.
  return (text.size() == 40 || text.size() == 64) && text::all_bytes(text, text::is_hex_digit);
}

Result<BranchStore> BranchStore::open_or_init(const Path& directory) {
  // Later git runs and locks use this path, so it must not change meaning with the working
  // directory.
  BranchStore store(KIV_TRY(os::absolute(directory)));
  // Runs on every open, so a repository whose creation broke off is completed as well.
  KIV_TRY(ensure_repository(store.directory_));
  return store;
}

Result<GitOutput> BranchStore::git(GitArgs args, std::optional<std::string_view> input) const {
  return run_git_ok(run_in(directory_, std::move(args)), {.git_dir = ".", .input = input});
}

Result<std::optional<GitOutput>> BranchStore::ask(GitArgs args) const {
  // An exit status other than 0 arrives here as output, not as an error, so KIV_TRY passes on just
  // the failures to run git at all.
  GitOutput output = KIV_TRY(run_git(run_in(directory_, std::move(args)), {.git_dir = "."}));
  if (!output.succeeded()) return std::nullopt;
  return output;
}

Result<bool> BranchStore::has_branch(std::string_view name) const {
  return KIV_TRY(tip(name)).has_value();
}

// The name is put behind refs/heads/ before git sees it, so "--all" asks for a branch of that name
// and is not read as an option.
Result<std::optional<std::string>> BranchStore::tip(std::string_view name) const {
  // Not rev-parse, for which "p-x-g<abbreviated id>" names any commit.
  const auto found = KIV_TRY(ask({"show-ref", "--verify", "--hash", branch_ref(name)}));
  if (!found) return std::nullopt;
  return found->stdout_trimmed();
}

Result<std::vector<std::string>> BranchStore::branches() const {
  std::vector<BranchTip> tips = KIV_TRY(tips_under(heads));
  std::vector<std::string> names;
  for (BranchTip& tip : tips) names.push_back(std::move(tip.name));
  return names;
}

Result<std::vector<BranchTip>> BranchStore::branch_tips_by_recency() const {
  // The minus reverses the ascending order of for-each-ref.
  return tips_under(heads, "-committerdate");
}

Result<std::vector<BranchTip>> BranchStore::tips_under(std::string_view prefix,
                                                       std::string_view order) const {
  const GitOutput listing =
      KIV_TRY(git({"for-each-ref", fmt::format("--sort={}", order),
                   "--format=%(refname) %(objectname)", std::string(prefix)}));
  std::vector<BranchTip> tips;
  for (const std::string_view line : text::lines(listing.out)) {
    // A ref name cannot hold a space, so the last one separates it from the id. The prefix is cut
    // off by its length, which is why a line must begin with it: "refs/heads/a-bob <id>" gives
    // a-bob.
    if (const auto pair = text::rsplit_once(line, " "); pair && pair->before.starts_with(prefix)) {
      tips.push_back({std::string(pair->before.substr(prefix.size())), std::string(pair->after)});
    }
  }
  return tips;
}

Result<bool> BranchStore::has_commit(std::string_view id) const {
  // Tested first, so that an option or a branch name never reaches git from here.
  if (!is_commit_id(id)) return false;
  // The suffix makes git resolve the object to a commit, so the id of a blob or a tree is a "no"
  // although the object exists.
  return KIV_TRY(ask({"cat-file", "-e", fmt::format("{}^{{commit}}", id)})).has_value();
}

Result<bool> BranchStore::is_ancestor(const std::string& ancestor,
                                      const std::string& descendant) const {
  // Git exits with 1 for "no" and with another non-zero status for an unknown commit; both come
  // out as false.
  return KIV_TRY(ask({"merge-base", "--is-ancestor", ancestor, descendant})).has_value();
}

Result<std::vector<TreeEntry>> BranchStore::tree_at(std::string_view revision) const {
  // Without -z, git would quote every path that is not plain ASCII.
  const GitOutput listing = KIV_TRY(git({"ls-tree", "-r", "-z", std::string(revision)}));
  std::vector<TreeEntry> entries;
  // The length is given because a view made from the bare literal would end at its NUL and be
  // empty.
  for (const std::string_view record : text::split(listing.out, {"\0", 1})) {
    if (auto entry = parse_tree_entry(record)) entries.push_back(*std::move(entry));
  }
  return entries;
}

Result<std::vector<std::string>> BranchStore::ls_files_at(std::string_view revision) const {
  std::vector<TreeEntry> entries = KIV_TRY(tree_at(revision));
  std::vector<std::string> paths;
  for (TreeEntry& entry : entries) paths.push_back(std::move(entry.path));
  return paths;
}

Result<std::optional<std::string>> BranchStore::read_at(std::string_view revision,
                                                        std::string_view path) const {
  // A directory is no blob, so its path reads as absent. For a symbolic link the content is the
  // target it names.
  auto found = KIV_TRY(ask({"cat-file", "blob", fmt::format("{}:{}", revision, path)}));
  if (!found) return std::nullopt;
  return std::move(found->out);
}

Result<std::vector<std::optional<std::string>>> BranchStore::read_all(
    std::span<const TreeEntry> entries) const {
  std::string objects;
  // Git answers in the order of the ids it reads, so contents[i] belongs to entries[i].
  for (const TreeEntry& entry : entries) objects += entry.object + '\n';
  const GitOutput batch = KIV_TRY(git({"cat-file", "--batch"}, objects));
  std::string_view answers = batch.out;
  std::vector<std::optional<std::string>> contents(entries.size());
  for (auto& content : contents) content = KIV_TRY(take_batch_answer(answers));
  return contents;
}

Result<> BranchStore::branch_at(const std::string& name, const std::string& start) const {
  // Without a force option, git fails here if the branch exists.
  KIV_TRY(git({"branch", name, start}));
  return {};
}

// Callers hold the repository lock exclusively, so no other holder can create the branch between
// the check and branch_at.
Result<> BranchStore::seed_unless_present(const std::string& name) const {
  if (KIV_TRY(has_branch(name))) return {};
  // With no input, mktree writes the empty tree. The commit made from it names no parent and so
  // starts a history of its own.
  const GitOutput tree = KIV_TRY(git({"mktree"}, ""));
  const GitOutput seed = KIV_TRY(git({"commit-tree", tree.stdout_trimmed(), "-m", "seed " + name}));
  return branch_at(name, seed.stdout_trimmed());
}

Result<> BranchStore::ensure_branch(const std::string& name) const {
  const WorktreeLock lock = KIV_TRY(lock_repository(LockMode::exclusive));
  return seed_unless_present(name);
}

Result<> BranchStore::ensure_worktree(const std::string& branch, const Path& worktree) const {
  // A worktree looks like one before its files are checked out, so even looking takes the lock.
  if (const WorktreeLock lock = KIV_TRY(lock_repository(LockMode::shared)); is_worktree(worktree)) {
    return {};
  }
  // The shared lock ended with the if statement, so another process may have made the worktree
  // since; hence the second look.
  const WorktreeLock lock = KIV_TRY(lock_repository(LockMode::exclusive));
  if (is_worktree(worktree)) return {};
  KIV_TRY(seed_unless_present(branch));
  KIV_TRY(os::create_parent_directories(worktree));
  // Git runs in the repository directory because of -C, where a relative path would lead to a
  // different place.
  const Path path = KIV_TRY(os::absolute(worktree));
  // Forced, because git remembers a worktree whose directory somebody has deleted.
  KIV_TRY(git({"worktree", "add", "--force", path, branch}));
  return {};
}

Result<> BranchStore::rename_branch(const std::string& from, const Path& from_worktree,
                                    const std::string& to, const Path& to_worktree) const {
  // Holding the worktree's lock keeps commits out of it while it moves.
  const LockedWorktree idle = KIV_TRY(lock_worktree(from_worktree));
  const WorktreeLock lock = KIV_TRY(lock_repository(LockMode::exclusive));
  if (is_worktree(from_worktree)) {
    const Path source = KIV_TRY(os::absolute(from_worktree));
    const Path target = KIV_TRY(os::absolute(to_worktree));
    // Git would move the worktree into a directory that is there.
    if (os::exists(target)) KIV_TRY(os::remove_empty_directory(target));
    KIV_TRY(git({"worktree", "move", "--force", source, target}));
  }
  // Git also points the HEAD of a worktree that has this branch checked out to the new name, so
  // the moved worktree stays on its branch.
  KIV_TRY(git({"branch", "-m", from, to}));
  return {};
}

Result<> BranchStore::remove_branch(const std::string& name, const Path& worktree) const {
  const LockedWorktree idle = KIV_TRY(lock_worktree(worktree));
  const WorktreeLock lock = KIV_TRY(lock_repository(LockMode::exclusive));
  if (is_worktree(worktree)) {
    const Path path = KIV_TRY(os::absolute(worktree));
    // Force discards changed and untracked files along with the worktree.
    KIV_TRY(git({"worktree", "remove", "--force", path}));
  }
  // "branch -D" would refuse while git remembers a worktree whose directory is gone.
  KIV_TRY(git({"update-ref", "-d", branch_ref(name)}));
  return {};
}

Result<LockedWorktree> BranchStore::lock_worktree(const Path& worktree) const {
  WorktreeLock lock = KIV_TRY(acquire_with_bound(directory_, worktree, wait_bound()));
  // The lock moves into the result, so the worktree stays locked for as long as the caller keeps
  // that object.
  return LockedWorktree(worktree, std::move(lock));
}

Result<std::optional<std::string>> BranchStore::commit_in_worktree(
    const Path& worktree, const std::vector<std::string>& paths, std::string_view message) const {
  const LockedWorktree locked = KIV_TRY(lock_worktree(worktree));
  return locked.commit(message, paths);
}

Result<WorktreeLock> BranchStore::lock_repository(LockMode mode) const {
  // The repository directory takes the place of the worktree path, so this lock is separate from
  // those of the worktrees but waits under the same bound.
  return acquire_with_bound(directory_, directory_, wait_bound(), mode);
}

}  // namespace kiv::context
