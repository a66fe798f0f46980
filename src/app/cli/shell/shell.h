// What the verbs of `kiv shell` share.
#pragma once

#include <optional>
#include <string_view>

#include "app/cli/family.h"

namespace kiv::cli::shell_verbs {

// The owner that --owner names, or else the calling session's endpoint. None after writing why:
// the verb's NO_SELF line, or an invalid id.
std::optional<EndpointId> owner_of(const Invocation& call, std::string_view no_self);

Command spawn_command();
Command list_command();
Command teardown_command();
Command rename_command();
Command cmd_command();
Command drive_command();
Command tunnel_command();
Command send_command();
Command relink_command();

}  // namespace kiv::cli::shell_verbs
