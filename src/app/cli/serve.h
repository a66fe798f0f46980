// What the serving verbs share.
#pragma once

#include <string_view>

#include "base/cmdline/command.h"
#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::cli {

// Absolute against the working directory, with "." and ".." taken out by their text alone.
Result<Path> absolute_normal(std::string_view typed);

// `serve lan` and the hidden `serve lan-firewall`.
cmdline::Command serve_lan_command();
cmdline::Command serve_lan_firewall_command();

// Makes the firewall's owned admission of the LAN bootstrap port match the listener that the
// daemon behind `broker_socket` reports: present while it runs, absent once it has stopped. Needs
// root. Two repairs exclude each other through `lock_path`. Gives the exit status.
inline constexpr std::string_view repair_lock_path = "/run/kiv-core-bootstrap-firewall.lock";
int reconcile_lan_firewall(std::string_view broker_socket,
                           const Path& lock_path = Path(repair_lock_path));

}  // namespace kiv::cli
