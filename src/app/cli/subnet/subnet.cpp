#include "app/cli/subnet/verbs.h"

namespace kiv::cli {

Command subnet_command() {
  return Command("subnet", "Subnet membership: status, create, show-code")
      .details(
          "A subnet is a private group of paired machines — your agents reach each other across "
          "every member node. Bare `kiv subnet` shows the membership status view.")
      .runs(subnet::cmd_subnet_bare)
      .subcommand(subnet::status_command())
      .subcommand(subnet::create_command())
      .subcommand(subnet::show_code_command())
      .subcommand(subnet::join_command())
      .subcommand(subnet::leave_command())
      .subcommand(subnet::prune_command())
      .subcommand(subnet::revoke_command())
      .subcommand(subnet::detach_command())
      .subcommand(subnet::attach_command())
      .subcommand(subnet::notify_command());
}

}  // namespace kiv::cli
