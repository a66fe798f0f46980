// Tools that print what a test gives them, on a PATH of their own, for reading a host's answers.
#pragma once

#include <optional>
#include <string_view>

#include "base/os/testing/scoped_env.h"
#include "base/os/testing/temp_dir.h"
#include "service/firewall/tool_run.h"

namespace kiv::firewall::testing {

class CannedTools {
 public:
  CannedTools();

  // The tool prints `output` and exits with `status`, whatever its arguments.
  void say(std::string_view tool, std::string_view output, int status = 0) const;
  // The tool is a shell script: `case "$*" in ...`.
  void script(std::string_view tool, std::string_view commands) const;

  // The configuration directories are in the test's folder, absent until made, and no tool is
  // found but on PATH.
  HostPaths host() const;
  const os::testing::TempDir& dir() const { return dir_; }

 private:
  os::testing::TempDir dir_;
  std::optional<os::testing::ScopedEnv> path_;
};

}  // namespace kiv::firewall::testing
