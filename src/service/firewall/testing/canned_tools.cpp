/*
 * Makes a folder whose bin directory becomes PATH, writes tools into it as shell scripts, and
 * points the host's configuration directories into the same folder.
 */
#include "service/firewall/testing/canned_tools.h"

#include "base/os/file.h"
#include "base/os/testing/results.h"

namespace kiv::firewall::testing {

CannedTools::CannedTools() {
  os::testing::must(os::create_directories(dir_ / "bin"));
  path_.emplace("PATH", (dir_ / "bin").native());
}

void CannedTools::say(std::string_view tool, std::string_view output, int status) const {
  dir_.write(Path("bin") / fmt::format("{}.out", tool), output);
  // The script names /bin/cat in full, because PATH holds nothing but the canned tools.
  script(tool, fmt::format("/bin/cat {}\nexit {}",
                           (dir_ / "bin" / fmt::format("{}.out", tool)).native(), status));
}

void CannedTools::script(std::string_view tool, std::string_view commands) const {
  dir_.write_script(Path("bin") / tool, commands);
}

HostPaths CannedTools::host() const {
  return {.ufw_dir = dir_ / "etc/ufw", .firewalld_dir = dir_ / "etc/firewalld", .tool_dirs = {}};
}

}  // namespace kiv::firewall::testing
