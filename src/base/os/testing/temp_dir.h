#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/os/path.h"

namespace kiv::os::testing {

// A fresh directory, removed with all in it on destruction. Any failure fails the test.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Canonical.
  const Path& path() const { return path_; }
  Path operator/(const Path& relative) const { return path_ / relative; }

  // Writes a file, with the directories it needs, and gives its path.
  Path write(const Path& relative, std::string_view bytes) const;
  // The same for an executable /bin/sh script.
  Path write_script(const Path& relative, std::string_view commands) const;
  std::string read(const Path& relative) const;
  // The names in a directory, in byte order.
  std::vector<std::string> names(const Path& relative = {}) const;

 private:
  Path path_;
};

}  // namespace kiv::os::testing
