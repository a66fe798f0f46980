/*
 * Builds the command tree of the api family by joining the verbs' own Command objects under one
 * parent. The parent holds no handler, only the help and the two options that the verbs share. A
 * verb's grammar and handler stay with its own factory function.
 */
#include "app/cli/api/help.h"
#include "app/cli/api/verbs.h"

namespace kiv::cli {

// A verb's factory must be added to this chain to be reachable under this command.
Command api_command() {
  return Command("api", "Harness-contract inbound surface (hook entry points)")
      .details("The entry points a harness's hooks fire to keep kiv-core's on-disk state in sync.")
      .option("--adapter", api::help::adapter)
      .option("--manifest", "Path to the adapter's runtime manifest (when the command needs it)",
              {.type = as_path})
      .subcommand(api::seed_command())
      .subcommand(api::listen_command())
      .subcommand(api::bind_command())
      .subcommand(api::bind_shell_command())
      .subcommand(api::state_command())
      .subcommand(api::echo_gate_command())
      .subcommand(api::poll_command())
      .subcommand(api::psyche_download_command())
      .subcommand(api::worker_start_command())
      .subcommand(api::worker_stop_command())
      .subcommand(api::worker_poll_command())
      .subcommand(api::boundary_command())
      .subcommand(api::session_end_command())
      .subcommand(api::presence_command())
      .subcommand(api::driven_by_command())
      .subcommand(api::endpoint_info_command())
      .subcommand(api::history_log_command())
      .subcommand(api::digest_entry_command())
      .subcommand(api::capability_command())
      .subcommand(api::emit_command())
      .subcommand(api::drive_poll_command())
      .subcommand(api::tunnel_command())
      .subcommand(api::hint_command())
      .subcommand(api::io_events_command())
      .subcommand(api::now_signal_command())
      .subcommand(api::shutdown_command())
      .subcommand(api::seal_command())
      .subcommand(api::empower_command())
      .subcommand(api::access_refresh_command())
      .subcommand(api::access_node_mode_command())
      .subcommand(api::access_node_surface_mode_command())
      .subcommand(api::owner_shutdown_command());
}

}  // namespace kiv::cli
