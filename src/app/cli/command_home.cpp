#include "app/cli/family.h"
#include "link/ipc/daemon_control.h"

namespace kiv::cli {

// Said here, for every command alike: a command that finds nothing where it looks would otherwise
// say only that, as a send's NO_PERCH does, and one that needs a daemon would start another.
Home command_home() {
  Home home = home::kiv_home();
  ipc::report_daemon_started_through(home);
  return home;
}

}  // namespace kiv::cli
