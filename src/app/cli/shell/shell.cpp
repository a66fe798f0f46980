#include "app/cli/shell/shell.h"

#include "core/home/caller.h"

namespace kiv::cli {

namespace shell_verbs {

std::optional<EndpointId> owner_of(const Invocation& call, std::string_view no_self) {
  const auto given = call.optional_text("--owner");
  const auto text = given ? given : home::detect_self_id(call.home());
  if (!text) {
    os::report("{}", no_self);
    return std::nullopt;
  }
  auto id = EndpointId::parse(*text);
  if (!id) {
    os::report("INVALID_OWNER:{}: {}", *text, id.error());
    return std::nullopt;
  }
  return *std::move(id);
}

}  // namespace shell_verbs

Command shell_command() {
  using namespace shell_verbs;
  return Command("shell", "Shell instances: mint, list, drive, tear down owned surfaces")
      .details(
          "The driven surfaces this agent owns. `spawn` MINTS a new instance identity "
          "(`<adapter>-<n>`) — it is not the online switch; bringing an existing offline instance "
          "back is `relink` / `persistent` / wake.")
      .subcommand(spawn_command())
      .subcommand(list_command())
      .subcommand(teardown_command())
      .subcommand(rename_command())
      .subcommand(cmd_command())
      .subcommand(drive_command())
      .subcommand(tunnel_command())
      .subcommand(send_command())
      .subcommand(relink_command());
}

}  // namespace kiv::cli
