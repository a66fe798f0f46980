#include "app/cli/subnet/verbs.h"

namespace kiv::cli {

Command subnet_command() {
  return Command("subnet", "Subnet membership: status, create, show-code")
      .details(
          "A subnet is a private group of paired machines — your agents reach each other across "
          "every member node. Bare `kiv subnet` shows the membership status view.")
      .subcommand(subnet::notify_command());
}

}  // namespace kiv::cli
