/*
 * Looks up a directory's project in a map and derives it anew when the stamp of the nearest .git
 * on the way up has changed.
 */
#include "core/context/directory_cache.h"

#include "base/os/file.h"

namespace kiv::context {
namespace {

// In a linked worktree or a submodule, ".git" is a file that names the repository.
Path stamp_file_of(Path directory) {
  for (;; directory = directory.parent_path()) {
    Path git = directory / ".git";
    // The origin is kept in this file, so changing it changes the stamp.
    if (os::is_directory(git)) return git / "config";
    if (os::is_file(git)) return git;
    // At the root the search ends with an empty path, and a repository that appears later gives
    // another stamp.
    if (!directory.has_relative_path()) return {};
  }
}

}  // namespace

DirectoryCache::Stamp DirectoryCache::stamp_of(const Path& directory) {
  Path file = stamp_file_of(directory);
  // A file that cannot be examined counts as time 0 and size 0.
  const os::FileInfo info = os::file_info(file).value_or(os::FileInfo{});
  return {std::move(file), info.modified_ns, info.size};
}

const Project& DirectoryCache::project_of(const Path& directory) {
  Stamp stamp = stamp_of(directory);
  const auto [place, is_new] = entries_.try_emplace(normalize_path(directory));
  Entry& entry = place->second;
  if (is_new || entry.stamp != stamp) {
    entry = {std::move(stamp), project_id_and_display_for_dir(directory)};
    ++misses_;
  } else {
    ++hits_;
  }
  return entry.project;
}

void DirectoryCache::forget(const Path& directory) { entries_.erase(normalize_path(directory)); }

void DirectoryCache::copy_into(std::map<std::string, Project>& projects) const {
  for (const auto& [key, entry] : entries_) projects[key] = entry.project;
}

}  // namespace kiv::context
