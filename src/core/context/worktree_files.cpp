/*
 * Turns names from commits into paths inside a worktree, and reads and writes there. Both
 * directions go through resolve, which checks the name first and then the directories on the way.
 */
#include "core/context/worktree_files.h"

#include <algorithm>
#include <climits>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/ascii.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::context {
namespace {

// Every spelling that some file system takes for ".git". Git refuses to stage any of them.
bool stands_for_git_dir(std::string_view component) {
  // The cut at the colon comes before the trim, so that ".GIT. :x" becomes ".GIT. " and then
  // ".git".
  const std::string stem =
      text::ascii_lower(text::trim_end(component.substr(0, component.find(':')), ". "));
  return stem == ".git" || stem == "git~1";
}

// An empty component is refused, which also rules out absolute names and doubled slashes.
// Backslashes count as separators here, so "x\.git" is refused too.
bool is_safe_component(std::string_view component) {
  return !component.empty() && component != "." && component != ".." &&
         component.size() <= NAME_MAX &&
         std::ranges::none_of(text::split(component, "\\"), stands_for_git_dir);
}

bool has_type(const Path& path, os::FileType type) {
  const auto info = os::link_info(path);
  return info && info->type == type;
}

// Only the parent directories are checked for links; the last component is left to the caller. A
// directory that does not exist yet passes, so that a write can create it.
Result<Path> resolve(const Path& worktree, std::string_view name) {
  if (!is_safe_name(name)) return fail(ErrorKind::invalid_input, "unsafe file name: {}", name);
  Path directory = worktree;
  for (const Path& component : Path(name).parent_path()) {
    directory /= component;
    if (has_type(directory, os::FileType::symlink)) {
      return fail(ErrorKind::invalid_input, "symbolic link in a worktree: {}", directory);
    }
  }
  return worktree / name;
}

}  // namespace

// Existence is enough, because in a linked worktree ".git" is a file and not a directory.
bool is_worktree(const Path& directory) { return os::exists(directory / ".git"); }

bool is_safe_name(std::string_view name) {
  return std::ranges::all_of(text::split(name, "/"), is_safe_component);
}

std::optional<std::string> read_in_worktree(const Path& worktree, std::string_view name) {
  const auto path = resolve(worktree, name);
  // Checks the entry itself, so a link in the file's place reads as absent.
  if (!path || !has_type(*path, os::FileType::regular)) return std::nullopt;
  return os::read_file_if_present(*path).value_or(std::nullopt);
}

Result<> write_in_worktree(const Path& worktree, std::string_view name, std::string_view bytes) {
  return os::atomic_write(KIV_TRY(resolve(worktree, name)), bytes, {.create_parents = true});
}

}  // namespace kiv::context
