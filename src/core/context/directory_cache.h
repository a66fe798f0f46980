// Remembers the project of each directory, so that git is asked again only when the repository
// around the directory changes its configuration, appears or goes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/context/project.h"

namespace kiv::context {

class DirectoryCache {
 public:
  // The reference is good until the directory is looked up again or forgotten.
  const Project& project_of(const Path& directory);
  void forget(const Path& directory);

  // Sets an entry, under its normalize_path, for every directory that is remembered.
  void copy_into(std::map<std::string, Project>& projects) const;

  std::size_t size() const { return entries_.size(); }
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }

 private:
  // Of the file that would change with the repository's origin. Empty outside a repository.
  struct Stamp {
    Path file;
    std::uint64_t modified_ns = 0;
    std::uint64_t size = 0;

    bool operator==(const Stamp&) const = default;
  };

  struct Entry {
    Stamp stamp;
    Project project;
  };

  static Stamp stamp_of(const Path& directory);

  std::map<std::string, Entry> entries_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

}  // namespace kiv::context
