#include "service/shell/linkhost.h"

#include <algorithm>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/split.h"
#include "core/home/liveness.h"
#include "core/home/shell_process.h"
#include "core/home/shell_records.h"
#include "core/trust/node_key.h"
#include "service/shell/drive_client.h"
#include "service/shell/frames.h"
#include "service/shell/launch_route.h"
#include "service/shell/lifecycle.h"
#include "service/shell/link_token.h"
#include "service/shell/tunnel_client.h"
#include "service/shell/tunnel_hub.h"

namespace kiv::shell {
namespace {

std::string node_hex(const Home& home) {
  const auto key = trust::load_existing_node_key(home);
  return key ? key->node_id().str() : "";
}

ShellLinkError survivor(os::Pid pid, std::string_view proof) {
  ShellLinkError error = link_error(
      LinkErrorKind::force_survivor,
      fmt::format("the link closed but pid={} was not proven stopped ({}) — refusing to launch a "
                  "second binary for one instance",
                  pid, proof));
  error.pid = pid;
  error.detail = std::string(proof);
  return error;
}

// None when the old binary is provably gone.
std::optional<ShellLinkError> survivor_of(const std::optional<home::ShellProcess>& process) {
  if (!process || process->pid == 0) return std::nullopt;
  switch (home::relay_liveness(process->pid, process->started_at)) {
    case home::RelayLiveness::dead: return std::nullopt;
    case home::RelayLiveness::alive:
      return survivor(process->pid,
                      process->started_at
                          ? "the pid+birth pair still matches the binary we launched — it "
                            "outlived the close"
                          : "a process holds that pid and the record carries no birth stamp, so a "
                            "survivor and a recycled pid cannot be told apart");
    case home::RelayLiveness::unknown:
      return survivor(process->pid,
                      "the process could not be identified (no process table, or an unreadable "
                      "start time) — nothing is claimed about that pid");
  }
  return std::nullopt;
}

LinkResult<> force_stop(const Home& home, const LinkTarget& target) {
  if (target.table.ephemeral) return fail(link_error(LinkErrorKind::force_ephemeral));
  const home::Perch perch = target.shell.perch(home);
  const auto process = home::read_shell_process(perch);
  auto closed = close_shell(home, target.shell, target.table);
  if (!closed) {
    return fail(link_error(LinkErrorKind::failed, fmt::format("force stop: {}", closed.error())));
  }
  if (!*closed) return fail(link_error(LinkErrorKind::force_ephemeral));
  if (auto left = survivor_of(process)) return fail(*std::move(left));
  os::report("SHELL_FORCE_STOPPED:{} owner={}: link broken and the binary stopped — relinking",
             target.shell.shell, target.shell.owner);
  return {};
}

}  // namespace

LinkResult<LinkTarget> drive_shell(const Home& home, const PerchName& owner,
                                   std::string_view reference, std::string_view op,
                                   const std::vector<std::string>& args,
                                   const DriveOptions& options) {
  LinkTarget target = KIV_TRY(resolve_link_target(home, owner, reference));
  if (target.table.command_receipt == adapter::CommandReceipt::http) {
    return fail(link_error(LinkErrorKind::receipt_unsupported));
  }
  const auto token = read_link_token(target.shell.perch(home));
  if (!token) return fail(link_error(LinkErrorKind::no_link));
  auto named = vocab_check(target.table, op, args);
  if (!named) return fail(link_error(LinkErrorKind::vocab, named.error().text));
  if (!options.approved) {
    const auto gate =
        act_gate_decide(trust::GrantStore::load(home), target.table, op, owner, node_hex(home));
    if (gate) return fail(*gate);
  }
  const std::string frame = compose_command_frame(owner, op, *named);
  if (auto spooled = spool_shell_frame(home, target.shell, stamp_frame(link_key(*token), frame));
      !spooled) {
    return fail(link_error(LinkErrorKind::failed, spooled.error().text));
  }
  return target;
}

LinkResult<DriveWritten> drive_channel_write(const Home& home, const PerchName& owner,
                                             std::string_view reference,
                                             std::string_view drive_type,
                                             std::string_view payload) {
  const LinkTarget target = KIV_TRY(resolve_link_target(home, owner, reference));
  const std::vector<std::string>& types = target.table.drive.types;
  if (std::ranges::find(types, drive_type) == types.end()) {
    return fail(link_error(LinkErrorKind::vocab,
                           fmt::format("unknown drive-type '{}' — the shell's drive vocabulary "
                                       "is [{}]",
                                       drive_type, text::join(types, ", "))));
  }
  const home::Perch perch = target.shell.perch(home);
  if (!home::is_shell_online(perch, target.info)) {
    return DriveWritten{DriveWrite::dropped, target.shell.shell};
  }
  const auto token = read_link_token(perch);
  if (!token) return fail(link_error(LinkErrorKind::no_link));
  const std::string frame = compose_drive_frame(owner, drive_type, payload);
  if (auto written = drive_write(home, DriveHub::Kind::drive, target.shell, *token, frame);
      !written) {
    return fail(
        link_error(LinkErrorKind::failed, fmt::format("drive slot write: {}", written.error())));
  }
  return DriveWritten{DriveWrite::drove, target.shell.shell};
}

Result<bool> ensure_shell_tunnel(const Home& home, const ShellRef& shell,
                                 const home::ShellInfo& info) {
  const auto adapter = shell_adapter(home, info.adapter_name);
  if (!adapter || !adapter->table.tunnel.enable) return false;
  const auto token = read_link_token(shell.perch(home));
  if (!token) return false;
  KIV_TRY(tunnel_ensure(home, shell, *token));
  return true;
}

std::size_t restore_shell_tunnels(const Home& home, TunnelHub& hub) {
  std::size_t made = 0;
  // An owner's shells are kept under its folder whether or not it has a record of its own.
  for (const os::DirectoryEntry& entry :
       os::list_directory(home.fenery_dir()).value_or(std::vector<os::DirectoryEntry>())) {
    const auto owner = PerchName::parse(entry.name);
    if (entry.type != os::FileType::directory || !owner) continue;
    for (const home::ShellInstance& each : home::list_shells(home, *owner)) {
      const home::Perch perch = home::Perch::of_shell(home, *owner, each.id);
      if (!home::is_shell_online(perch, each.info)) continue;
      const auto adapter = shell_adapter(home, each.info.adapter_name);
      if (!adapter || !adapter->table.tunnel.enable) continue;
      auto token = read_link_token(perch);
      if (!token) continue;
      hub.ensure(owner->str(), each.id.str(), *std::move(token));
      ++made;
    }
  }
  return made;
}

Result<std::optional<std::uint64_t>> tunnel_owner_stream(const Home& home, const PerchName& owner,
                                                         std::string_view reference) {
  const auto target = resolve_link_target(home, owner, reference);
  if (!target) return std::nullopt;
  const auto token = read_link_token(target->shell.perch(home));
  if (!token) return std::nullopt;
  return tunnel_resolve(home, target->shell, TunnelEnd::owner, *token);
}

LinkResult<Relinked> relink_shell(const Home& home, const PerchName& owner,
                                  std::string_view reference, bool force, bool route) {
  const LinkTarget target = KIV_TRY(resolve_link_target(home, owner, reference));
  if (home::is_shell_online(target.shell.perch(home), target.info)) {
    if (!force) return fail(link_error(LinkErrorKind::already_online));
    KIV_TRY(force_stop(home, target));
  }
  auto launched = launch_shell_from(route, home, target.shell, target.info.adapter_name,
                                    {target.table, target.adapter_dir});
  if (!launched && launched.error().kind == LaunchFailureKind::unconfirmed) {
    return fail(link_error(LinkErrorKind::failed,
                           fmt::format("launch handed to the daemon, outcome UNKNOWN — the binary "
                                       "may or may not be running ({}); check `kiv shell list` "
                                       "before relinking again",
                                       launched.error().text)));
  }
  if (!launched) {
    return fail(
        link_error(LinkErrorKind::failed, fmt::format("launch: {}", launched.error().text)));
  }
  return Relinked{target.shell.shell, *launched};
}

std::optional<std::string> wake_if_offline_persistent(const Home& home, const PerchName& owner,
                                                      const PerchName& shell,
                                                      const adapter::Shell& table, bool route) {
  const auto found = home::resolve_shell_ref(home, owner, shell);
  if (!found || !table.persistent) return std::nullopt;
  if (home::is_shell_online(home::Perch::of_shell(home, owner, found->id), found->info)) {
    return std::nullopt;
  }
  auto relinked = relink_shell(home, owner, shell, false, route);
  if (relinked) return fmt::format("woke binary pid={}", relinked->pid);
  if (relinked.error().kind == LinkErrorKind::already_online) return std::nullopt;
  return fmt::format("wake failed: {}", relinked.error().text);
}

Result<os::Pid> launch_shell_daemon_side(const Home& home, const PerchName& owner,
                                         std::string_view reference) {
  auto target = resolve_link_target(home, owner, reference);
  if (!target) return fail(ErrorKind::not_found, "{}", target.error().text);
  const auto process = home::read_shell_process(target->shell.perch(home));
  if (process && process->pid != 0 &&
      home::relay_liveness(process->pid, process->started_at) != home::RelayLiveness::dead) {
    os::report("SHELL_LAUNCH_STOOD_DOWN:{}: already launched pid={} (online at bind)",
               target->shell.shell, process->pid);
    return process->pid;
  }
  return launch_shell(home, target->shell, target->info.adapter_name,
                      {target->table, target->adapter_dir});
}

}  // namespace kiv::shell
