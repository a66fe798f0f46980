/*
 * Works in two steps that share a list of PlannedSwap. Planner walks the new tree, compares each
 * file with its installed counterpart by hash and lists those that differ; it touches nothing.
 * Swap then copies every listed file into a working directory, and only when all copies are there
 * does it rename them into place one by one, setting the displaced files aside. A failed rename
 * undoes the earlier ones in reverse order.
 */
#include "service/update/tree_swap.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/os/file.h"

namespace kiv::update {
namespace {

// Compares whole path components, not characters: /a/bc is not inside /a/b, though the text begins
// alike. A path counts as inside itself. Both must be canonical, since a ".." is compared as an
// ordinary component.
bool inside(const Path& path, const Path& root) {
  const auto [end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return end == root.end();
}

class Planner {
 public:
  Planner(const Path& new_root, const Path& installed_root, Path canonical_root)
      : new_root_(new_root), installed_root_(installed_root), root_(std::move(canonical_root)) {}

  Result<> walk(const Path& directory) {
    for (const auto& entry : KIV_TRY(os::list_directory(directory))) {
      const os::FileType type = KIV_TRY(kind_of(entry));
      if (type == os::FileType::directory) {
        KIV_TRY(walk(entry.path));
      } else {
        KIV_TRY(compare(entry.path));
      }
    }
    return {};
  }

  std::vector<PlannedSwap> plan;

 private:
  // What the entry is, with a link taken for what it leads to inside the tree.
  Result<os::FileType> kind_of(const os::DirectoryEntry& entry) const {
    if (entry.type != os::FileType::symlink) {
      if (entry.type == os::FileType::other) {
        return fail(ErrorKind::invalid_data, "{} is neither a file nor a directory",
                    entry.path.string());
      }
      return entry.type;
    }
    // The whole chain of links is resolved before the check, so a link to a link is judged by
    // where it finally leads. One that cannot be resolved is refused with the same message.
    const auto resolved = os::canonical(entry.path);
    if (!resolved || !inside(*resolved, root_)) {
      return fail(ErrorKind::invalid_data, "{} is a link that leads out of the new tree",
                  entry.path.string());
    }
    const auto info = KIV_TRY(os::file_info(*resolved));
    if (info.type == os::FileType::other) {
      return fail(ErrorKind::invalid_data, "{} is neither a file nor a directory",
                  entry.path.string());
    }
    return info.type;
  }

  Result<> compare(const Path& source) {
    // The path is taken from the name found in the walk, not from a link's destination, so a
    // link's content is installed under the link's own name.
    const Path rel = source.lexically_relative(new_root_);
    const Path target = installed_root_ / rel;
    // A target that cannot be read, for instance because it does not exist, counts as different;
    // commit deals with what stands there. Only content is compared, so a mere change of
    // permissions plans nothing.
    if (const auto installed = os::read_file(target)) {
      const std::string fresh = KIV_TRY(os::read_file(source));
      if (crypto::sha256_hex(fresh) == crypto::sha256_hex(*installed)) return {};
    }
    plan.push_back({rel, source, target});
    return {};
  }

  // Both roots are references and must outlive the planner.
  const Path& new_root_;
  const Path& installed_root_;
  const Path root_;
};

// One finished replacement, as roll_back needs it. Without a backup, nothing stood at the target
// before.
struct Committed {
  Path target;
  std::optional<Path> backup;
};

// Keeps the kind and system code of the cause, and puts the failed step and both paths before its
// text.
Error swap_error(const Error& error, std::string_view step, const Path& from, const Path& to) {
  return {error.kind,
          fmt::format("tree swap {}: {} -> {}: {}", step, from.string(), to.string(), error.text),
          error.os_code};
}

class Swap {
 public:
  Swap(const std::vector<PlannedSwap>& plan, Path work) : plan_(plan), work_(std::move(work)) {}
  // Runs after success and failure alike, and takes leftover copies and backups with it; roll_back
  // must therefore be done before the Swap goes.
  ~Swap() { std::ignore = os::remove_tree(work_); }

  Result<> run() {
    KIV_TRY(os::create_directories(work_, 0700));
    // Staging everything first means that a copy that fails, say on a full disk, ends the run
    // before any installed file has been moved.
    for (const PlannedSwap& entry : plan_) KIV_TRY(stage(entry));
    for (const PlannedSwap& entry : plan_) {
      if (auto committed = commit(entry); !committed) {
        roll_back();
        return committed;
      }
    }
    return {};
  }

 private:
  Path fresh(const PlannedSwap& entry) const { return work_ / "new" / entry.rel; }
  Path backup(const PlannedSwap& entry) const { return work_ / "old" / entry.rel; }

  Result<> stage(const PlannedSwap& entry) const {
    // The target's directory is made now so that the rename in commit has somewhere to land.
    // Directories made here stay even if the swap is rolled back.
    KIV_TRY(os::create_parent_directories(entry.target));
    KIV_TRY(os::create_parent_directories(fresh(entry)));
    if (auto copied = os::copy_file(entry.source, fresh(entry)); !copied) {
      return fail(swap_error(copied.error(), "stage new", entry.source, fresh(entry)));
    }
    return {};
  }

  Result<> commit(const PlannedSwap& entry) {
    std::optional<Path> aside;
    if (const auto present = os::link_info(entry.target)) {
      // A file never takes the place of an installed directory, whose files would go with it.
      if (present->type == os::FileType::directory) {
        return fail(swap_error({ErrorKind::already_exists, "a directory stands there"},
                               "displace original", entry.target, backup(entry)));
      }
      aside = backup(entry);
      KIV_TRY(os::create_parent_directories(*aside));
      if (auto moved = os::rename(entry.target, *aside); !moved) {
        return fail(swap_error(moved.error(), "displace original", entry.target, *aside));
      }
    }
    if (auto landed = os::rename(fresh(entry), entry.target); !landed) {
      // This entry is not in committed_ yet, so roll_back would not know of it; its original has
      // to be put back here.
      if (aside) std::ignore = os::rename(*aside, entry.target);
      return fail(swap_error(landed.error(), "commit new", fresh(entry), entry.target));
    }
    committed_.push_back({entry.target, aside});
    return {};
  }

  void roll_back() {
    // Newest first. If a replaced an old file, b was new and c failed, b is removed, then a is
    // removed and its backup renamed back.
    for (auto it = committed_.rbegin(); it != committed_.rend(); ++it) {
      std::ignore = os::remove_file(it->target);
      if (it->backup) std::ignore = os::rename(*it->backup, it->target);
    }
  }

  const std::vector<PlannedSwap>& plan_;
  const Path work_;
  std::vector<Committed> committed_;
};

}  // namespace

Result<std::vector<PlannedSwap>> plan_tree_swap(const Path& new_root, const Path& installed_root) {
  Planner planner(new_root, installed_root, KIV_TRY(os::canonical(new_root)));
  KIV_TRY(planner.walk(new_root));
  // Directory listings come in no particular order; sorting makes the plan the same for the same
  // trees.
  std::ranges::sort(planner.plan, {}, &PlannedSwap::rel);
  // The manifest tells which version the tree is: moved in last, it still names the old one when
  // a swap is cut off midway, so that the next update finds the tree behind and does it again.
  std::ranges::stable_partition(
      planner.plan, [](const PlannedSwap& entry) { return entry.rel != "manifest.toml"; });
  // The plan is a member of planner, not a local variable, so without the move it would be copied.
  return std::move(planner.plan);
}

Result<> apply_tree_swap(const std::vector<PlannedSwap>& plan, const Path& installed_root) {
  if (plan.empty()) return {};
  const Path root = installed_root.lexically_normal();
  // A rename cannot cross file systems, so the directory goes next to the installed root: for
  // /opt/pkg and process 42 it is /opt/.pkg.kiv-swap-42. With a trailing slash, parent_path first
  // strips the slash, so that the place is still /opt and not inside the tree.
  const Path work = (root.has_filename() ? root : root.parent_path()).parent_path() /
                    fmt::format(".{}.kiv-swap-{}", root.filename().string(), ::getpid());
  return Swap(plan, work).run();
}

}  // namespace kiv::update
