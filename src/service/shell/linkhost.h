// What an owner does to one of its shells on this node: commands into its spool, drive payloads
// into the daemon's latest-wins slot, bytes through its tunnel, and relaunching it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/shell/link_target.h"

namespace kiv::shell {

class TunnelHub;

struct DriveOptions {
  bool approved = false;  // A person has just allowed this one op.
};

// Checks the op against the vocabulary and its gate, then spools the stamped command frame.
LinkResult<LinkTarget> drive_shell(const Home& home, const PerchName& owner,
                                   std::string_view reference, std::string_view op,
                                   const std::vector<std::string>& args,
                                   const DriveOptions& options = {});

enum class DriveWrite { drove, dropped };
struct DriveWritten {
  DriveWrite outcome;
  PerchName shell;
};
// Never spooled: a shell that is not online drops it.
LinkResult<DriveWritten> drive_channel_write(const Home& home, const PerchName& owner,
                                             std::string_view reference,
                                             std::string_view drive_type, std::string_view payload);

Result<std::optional<std::uint64_t>> tunnel_owner_stream(const Home& home, const PerchName& owner,
                                                         std::string_view reference);

// For a shell that has just bound: true once the hub holds its pair, false when its adapter
// declares no tunnel or the shell holds no token.
Result<bool> ensure_shell_tunnel(const Home& home, const ShellRef& shell,
                                 const home::ShellInfo& info);

// The pairs of every online shell that declares a tunnel, under the token it holds: a daemon that
// starts again finds its hub empty while the shells it served before are still bound. Gives how
// many it made.
std::size_t restore_shell_tunnels(const Home& home, TunnelHub& hub);

struct Relinked {
  PerchName shell;
  os::Pid pid = 0;
};
// Launches an offline instance with a new token. An online one only when forced, and then only
// once its binary is proven gone.
// With `route`, the daemon makes the launch (see launch_route.h).
LinkResult<Relinked> relink_shell(const Home& home, const PerchName& owner,
                                  std::string_view reference, bool force, bool route = false);

// The daemon's side of a routed launch: none when the instance's process is still there.
Result<os::Pid> launch_shell_daemon_side(const Home& home, const PerchName& owner,
                                         std::string_view reference);

// For an offline persistent instance: "woke binary pid=…" or "wake failed: …". None otherwise.
std::optional<std::string> wake_if_offline_persistent(const Home& home, const PerchName& owner,
                                                      const PerchName& shell,
                                                      const adapter::Shell& table,
                                                      bool route = false);

}  // namespace kiv::shell
