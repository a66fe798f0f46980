// kiv endpoint: the life of one endpoint, from create to purge.
#include "app/cli/access/access.h"
#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/list.h"
#include "app/cli/endpoint/verbs.h"

namespace kiv::cli {

// Assembles the `kiv endpoint` command tree: a parent Command that holds the family help text, a
// handler for the bare call, and one subcommand per verb. Each subcommand comes ready-made from
// its own factory function, which declares the arguments and names the handler, so nothing about a
// verb is decided here. A new verb needs its factory and a line in this chain; `kiv go` is a
// Command of its own and is not attached here.
Command endpoint_command() {
  return Command("endpoint", "Endpoint operations: list, lifecycle, fork, digest, access")
      .details(endpoint_help::family)
      .runs(cmd_endpoint_bare)
      .subcommand(endpoint_list_command())
      .subcommand(endpoint_create_command())
      .subcommand(endpoint_start_command())
      .subcommand(endpoint_resume_command())
      .subcommand(endpoint_auto_start_command())
      .subcommand(endpoint_fork_command())
      .subcommand(endpoint_suspend_command())
      .subcommand(endpoint_wake_command())
      .subcommand(endpoint_shutdown_command())
      .subcommand(endpoint_stop_command())
      .subcommand(endpoint_rename_command())
      .subcommand(endpoint_gc_command())
      .subcommand(endpoint_purge_command())
      .subcommand(endpoint_digest_command())
      .subcommand(endpoint_engine_room_command())
      .subcommand(endpoint_description_command())
      .subcommand(endpoint_role_command())
      .subcommand(endpoint_access_command())
      .subcommand(endpoint_trust_warning_command())
      .subcommand(endpoint_monic_command());
}

}  // namespace kiv::cli
