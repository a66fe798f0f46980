/*
 * Assembles the `adapter` command: each builder called here returns one subcommand with its own
 * options and handler, and this function attaches them to the parent, so a new verb can be reached
 * under `adapter` once its builder is added to the chain.
 */
#include "app/cli/adapter/help.h"
#include "app/cli/adapter/verbs.h"

namespace kiv::cli {

Command adapter_command() {
  return Command("adapter", "Adapter registration: what this node can drive/launch")
      .details(adapter_help::details)
      .subcommand(adapter_add_command())
      .subcommand(adapter_remove_command())
      .subcommand(adapter_list_command())
      .subcommand(adapter_version_command())
      .subcommand(adapter_hints_command())
      .subcommand(adapter_create_profile_command())
      .subcommand(adapter_delete_profile_command())
      .subcommand(adapter_get_string_command())
      .subcommand(adapter_set_string_command())
      .subcommand(adapter_use_command())
      .subcommand(adapter_service_command())
      .subcommand(adapter_digest_proof_command())
      .subcommand(adapter_translate_proof_command())
      .subcommand(adapter_update_command());
}

}  // namespace kiv::cli
