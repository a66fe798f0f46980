// Reaching an owner's shell: capability commands, drive payloads, text and files, tunnel bytes,
// and relinking it.
#include <unistd.h>

#include "app/cli/shell/consent.h"
#include "app/cli/shell/remote.h"
#include "app/cli/shell/shell.h"
#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/utf8.h"
#include "core/home/shell_records.h"
#include "core/mail/transfer_progress.h"
#include "link/ipc/daemon_control.h"
#include "service/shell/frames.h"
#include "service/shell/lifecycle.h"
#include "service/shell/linkhost.h"
#include "service/shell/stdin_delivery.h"
#include "service/shell/tunnel_client.h"

namespace kiv::cli::shell_verbs {
namespace {

constexpr std::string_view ref_help = "Canonical id or alias";

// How what was just spooled will reach the shell.
void drain_per_receipt(const Home& home, const shell::ShellRef& shell, bool stdin_receipt,
                       std::string_view label) {
  if (!stdin_receipt) {
    os::report("SHELL_SPOOLED:{} {} (relay drain: api poll --link)", shell.shell, label);
    return;
  }
  const auto delivered = shell::deliver_stdin_pending(home, shell);
  if (delivered) {
    os::report("SHELL_SENT:{} {} ({} frame(s) via stdin)", shell.shell, label, *delivered);
  } else {
    os::report("SHELL_SPOOLED:{} {} (stdin delivery pending: {})", shell.shell, label,
               delivered.error());
  }
}

bool is_stdin(const adapter::Shell& table) {
  return table.command_receipt == adapter::CommandReceipt::standard_input;
}

int render_link_err(std::string_view prefix, std::string_view reference, const PerchName& owner,
                    const shell::ShellLinkError& error) {
  using Kind = shell::LinkErrorKind;
  switch (error.kind) {
    case Kind::no_shell: return failed("NO_SHELL:{}: no such instance for {}", reference, owner);
    case Kind::adapter_unregistered:
      return failed(
          "SHELL_ADAPTER_UNREGISTERED:{}: adapter {} is not registered/active (kiv "
          "adapter add)",
          reference, error.detail);
    case Kind::receipt_unsupported:
      return failed("SHELL_RECEIPT_UNSUPPORTED:{}: command_receipt=http is not implemented yet",
                    reference);
    case Kind::no_link:
      return failed("NO_LINK:{}: no link token parked (instance never launched)", reference);
    case Kind::vocab: return failed("{}_REFUSED:{}: {}", prefix, reference, error.text);
    case Kind::already_online:
      return failed(
          "SHELL_ALREADY_ONLINE:{}: relink is the online switch — nothing to do (pass --force to "
          "stop the running binary and relink it)",
          reference);
    case Kind::force_ephemeral:
      return failed(
          "SHELL_RELINK_FORCE_EPHEMERAL:{}: this instance is ephemeral — its close IS its "
          "teardown (perch + spool history erased, mint slot freed), so --force would destroy "
          "the instance it was asked to restart. Nothing was stopped and nothing was erased. To "
          "replace it: `kiv shell teardown {}` then `kiv shell spawn <adapter>` (a NEW canonical "
          "id); to keep this instance, leave it running.",
          reference, reference);
    case Kind::force_survivor:
      return failed(
          "SHELL_RELINK_FORCE_SURVIVOR:{}: the link was closed but pid={} was not proven stopped "
          "— {}. The relaunch is REFUSED (a second binary for one instance would be unreachable "
          "through the retired token and invisible to the record); the instance is now offline "
          "and re-linkable once that process is gone.",
          reference, error.pid, error.detail);
    case Kind::failed:
    case Kind::needs_approval: break;
  }
  return failed("{}_FAIL:{}: {}", prefix, reference, error.text);
}

int cmd_cmd(const Invocation& call) {
  const auto owner =
      owner_of(call, "NO_SELF: shell cmd needs an owner (--owner <id> or $FEN_SESSION_ID)");
  if (!owner) return 1;
  const std::string& reference = call.text("shell_ref");
  const std::vector<std::string>& op = call.texts("op");
  if (const auto remote = split_remote(reference)) {
    return shell_link_remote(call.home(), *owner, *remote, "cmd", op, false);
  }
  if (op.empty()) return misused("USAGE: shell cmd <ref> <op> [args…]");
  const std::vector<std::string> args(op.begin() + 1, op.end());
  auto driven = shell::drive_shell(call.home(), *owner, reference, op.front(), args);
  if (!driven && driven.error().kind == shell::LinkErrorKind::needs_approval) {
    const shell::ShellLinkError& gate = driven.error();
    const int approved = escalate_act(call.home(), *gate.ask, gate.remembered,
                                      fmt::format("op '{}' is gated", op.front()));
    if (approved != 0) return approved;
    driven =
        shell::drive_shell(call.home(), *owner, reference, op.front(), args, {.approved = true});
  }
  if (!driven) return render_link_err("SHELL_CMD", reference, *owner, driven.error());
  const shell::LinkTarget& target = *driven;
  if (const auto woke = shell::wake_if_offline_persistent(call.home(), *owner, target.shell.shell,
                                                          target.table)) {
    os::report("SHELL_WAKE:{} {}", target.shell.shell, *woke);
  }
  drain_per_receipt(call.home(), target.shell, is_stdin(target.table),
                    fmt::format("op={}", op.front()));
  return 0;
}

int cmd_drive(const Invocation& call) {
  const auto owner =
      owner_of(call, "NO_SELF: shell drive needs an owner (--owner <id> or $FEN_SESSION_ID)");
  if (!owner) return 1;
  const std::string& reference = call.text("shell_ref");
  const std::string& type = call.text("--type");
  const std::string& payload = call.text("payload");
  if (const auto remote = split_remote(reference)) {
    return shell_link_remote(call.home(), *owner, *remote, "drive", {type, payload}, false);
  }
  if (auto running = ipc::require_running(call.home()); !running) {
    return failed("SHELL_DRIVE_FAIL: daemon start: {}", running.error());
  }
  const auto written = shell::drive_channel_write(call.home(), *owner, reference, type, payload);
  if (!written) {
    if (written.error().kind == shell::LinkErrorKind::no_shell) {
      return failed("NO_SHELL:{}: no such instance for {}", reference, *owner);
    }
    return failed("SHELL_DRIVE_FAIL:{}: {}", reference, written.error().text);
  }
  if (written->outcome == shell::DriveWrite::dropped) {
    return succeeded("DRIVE_DROPPED:{} type={} (shell offline — drive is never spooled)",
                     written->shell, type);
  }
  return succeeded("SHELL_DRIVEN:{} type={} (latest-wins slot; drains via api drive-poll --link)",
                   written->shell, type);
}

int cmd_tunnel(const Invocation& call) {
  const auto owner =
      owner_of(call, "NO_SELF: shell tunnel needs an owner (--owner <id> or $FEN_SESSION_ID)");
  if (!owner) return 1;
  const Home& home = call.home();
  const std::string& reference = call.text("shell_ref");
  if (auto running = ipc::require_running(home); !running) {
    return failed("SHELL_TUNNEL_FAIL: daemon start: {}", running.error());
  }
  const auto stream = shell::tunnel_owner_stream(home, *owner, reference);
  if (!stream) return failed("SHELL_TUNNEL_FAIL:{}: {}", reference, stream.error());
  if (!*stream) {
    return failed(
        "NO_TUNNEL:{}: no live tunnel for {} (offline, or the shell declares no [shell.tunnel])",
        reference, *owner);
  }
  const std::string& direction = call.text("direction");
  if (direction == "send") {
    const auto sent = shell::tunnel_send_all(home, **stream, os::FdRef(STDIN_FILENO), false);
    if (!sent) return failed("SHELL_TUNNEL_FAIL:{}: {}", reference, sent.error());
    return succeeded("TUNNEL_SENT:{} bytes={}", reference, *sent);
  }
  if (direction == "recv") {
    const auto received = shell::tunnel_recv(home, **stream);
    if (!received) return failed("SHELL_TUNNEL_FAIL:{}: recv: {}", reference, received.error());
    if (auto written = os::write_all(os::FdRef(STDOUT_FILENO), received->bytes); !written) {
      return failed("SHELL_TUNNEL_FAIL:{}: stdout write: {}", reference, written.error());
    }
    return succeeded("TUNNEL_RECV:{} bytes={}{}", reference, received->bytes.size(),
                     received->finished ? " (eof)" : "");
  }
  return misused("USAGE: shell tunnel <ref> <send|recv> (got '{}')", direction);
}

struct SendTarget {
  shell::ShellRef shell;
  adapter::Shell table;
  shell::LinkKey key;
};

std::string file_name_of(const Path& source) {
  const std::string name = text::utf8_lossy(source.filename().native());
  return name.empty() ? "blob" : name;
}

// The label, or the status after writing why not.
Step<std::string> send_file(const Home& home, const SendTarget& target, const Path& source) {
  const std::string& id = target.shell.shell.str();
  const auto info = os::file_info(source);
  if (!info) return fail(failed("SHELL_SEND_FAIL:{}: read {}: {}", id, source, info.error()));
  const std::string xfer_id = fmt::format(
      "shx-{}", std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()));
  const std::string relative = fmt::format("files/{}-{}", xfer_id, file_name_of(source));
  const Path progress_dir = mail::transfers_dir(home);
  const auto progress = [&](std::uint64_t done, std::string_view state) {
    std::ignore =
        mail::write_progress_at(progress_dir, mail::XferSide::send,
                                {xfer_id, relative, done, info->size, std::string(state)});
  };
  progress(0, "active");
  const Path destination = target.shell.perch(home).dir() / relative;
  auto copied = os::create_parent_directories(destination);
  if (copied) copied = os::copy_file(source, destination);
  if (!copied) {
    progress(0, "error");
    return fail(failed("SHELL_SEND_FAIL:{}: copy {}: {}", id, source, copied.error()));
  }
  progress(info->size, "done");
  const std::string frame =
      shell::compose_file_frame(target.shell.owner, xfer_id, relative, file_name_of(source));
  if (auto spooled =
          shell::spool_shell_frame(home, target.shell, shell::stamp_frame(target.key, frame));
      !spooled) {
    return fail(failed("SHELL_SEND_FAIL:{}: {}", id, spooled.error()));
  }
  return fmt::format("file xfer-id={}", xfer_id);
}

int cmd_shell_send(const Invocation& call) {
  const auto owner =
      owner_of(call, "NO_SELF: shell send needs an owner (--owner <id> or $FEN_SESSION_ID)");
  if (!owner) return 1;
  const Home& home = call.home();
  const auto text = call.optional_text("text");
  const auto file = call.optional_text("--file");
  if (!text && !file) return misused("USAGE: shell send <ref> [text] [--file <path>]");
  const std::string& reference = call.text("shell_ref");
  const auto found = home::resolve_shell_ref(home, *owner, reference);
  if (!found) return failed("NO_SHELL:{}: no such instance for {}", reference, *owner);
  const auto adapter = shell::shell_adapter(home, found->info.adapter_name);
  if (!adapter) {
    return failed("SHELL_ADAPTER_UNREGISTERED:{}: adapter {} is not registered/active", found->id,
                  found->info.adapter_name);
  }
  if (adapter->table.command_receipt == adapter::CommandReceipt::http) {
    return failed("SHELL_RECEIPT_UNSUPPORTED:{}: command_receipt=http is not implemented yet",
                  found->id);
  }
  const shell::ShellRef shell{*owner, found->id};
  const auto token = shell::read_link_token(home::Perch::of_shell(home, *owner, found->id));
  if (!token)
    return failed("NO_LINK:{}: no link token parked (instance never launched)", found->id);
  const SendTarget target{shell, adapter->table, shell::link_key(*token)};

  std::vector<std::string> labels;
  if (text) {
    const std::string frame = shell::compose_text_frame(*owner, *text);
    if (auto spooled = shell::spool_shell_frame(home, shell, shell::stamp_frame(target.key, frame));
        !spooled) {
      return failed("SHELL_SEND_FAIL:{}: {}", found->id, spooled.error());
    }
    labels.push_back("text");
  }
  if (file) {
    auto label = send_file(home, target, Path(*file));
    if (!label) return label.error();
    labels.push_back(*std::move(label));
  }
  drain_per_receipt(home, shell, is_stdin(adapter->table), text::join(labels, " + "));
  return 0;
}

int cmd_relink(const Invocation& call) {
  const auto owner =
      owner_of(call, "NO_SELF: shell relink needs an owner (--owner <id> or $FEN_SESSION_ID)");
  if (!owner) return 1;
  const std::string& reference = call.text("shell_ref");
  const bool force = call.has("--force");
  if (const auto remote = split_remote(reference)) {
    const std::vector<std::string> args =
        force ? std::vector<std::string>{"--force"} : std::vector<std::string>{};
    return shell_link_remote(call.home(), *owner, *remote, "relink", args, force);
  }
  const auto relinked = shell::relink_shell(call.home(), *owner, reference, force, true);
  if (!relinked) return render_link_err("SHELL_RELINK", reference, *owner, relinked.error());
  return succeeded("SHELL_RELINKED:{} owner={} pid={} status=binding (online at bind)",
                   relinked->shell, *owner, relinked->pid);
}

}  // namespace

Command cmd_command() {
  return Command("cmd",
                 "Drive the shell with a typed capability command (the durable command channel): "
                 "the op + positional args are vocabulary-checked against the manifest's "
                 "`[shell.capabilities]`, spooled on the shell perch, and drained by the "
                 "manifest's `command_receipt` mode (relay / stdin)")
      .positional("shell_ref", ref_help)
      .optional_positional("op",
                           "The capability op + args (vocabulary-checked against the manifest)",
                           {.repeat = cmdline::Repeat::raw_rest})
      .option("--owner")
      .runs(cmd_cmd);
}

Command drive_command() {
  return Command("drive",
                 "Drive the shell with a typed, EPHEMERAL control payload: the owner→shell "
                 "mirror of sensory. The drive-type is vocabulary-checked against "
                 "`[shell.drive]`, held in a single latest-wins in-memory slot on the daemon, and "
                 "drained by the shell's `api drive-poll --link`. NEVER spooled — an offline "
                 "shell drops the payload with a diagnostic (control is live-or-drop, never "
                 "replayed)")
      .positional("shell_ref", ref_help)
      .required_option("--type",
                       "The drive payload type (vocabulary-checked against `[shell.drive]`)",
                       {.value_name = "DRIVE_TYPE"})
      .positional("payload",
                  "The opaque control payload (descriptive text / encoded blob reference)")
      .option("--owner")
      .runs(cmd_drive);
}

Command tunnel_command() {
  return Command("tunnel",
                 "Use the shell's opaque byte TUNNEL: a held, reliable-ordered stream the channel "
                 "taxonomy never reinterprets. `send` pipes raw stdin bytes into the tunnel; "
                 "`recv` drains buffered bytes to stdout. The shell opts in via "
                 "`[shell.tunnel]`; the tunnel lives for the link (a link-break closes it). "
                 "Poll-drained at the surface")
      .positional("shell_ref", ref_help)
      .positional("direction", "`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)")
      .option("--owner")
      .runs(cmd_tunnel);
}

Command send_command() {
  return Command("send",
                 "Send a text and/or file payload down the durable 2-way text+file channel "
                 "(agent→shell; the shell answers via ordinary `kiv send`). File transfers are "
                 "progress-queryable by xfer id")
      .positional("shell_ref", ref_help)
      .optional_positional("text", "The text payload")
      .option("--file", "A file to transfer to the shell", {.type = as_path})
      .option("--owner")
      .runs(cmd_shell_send);
}

Command relink_command() {
  return Command("relink",
                 "Bring an existing offline (persistent) instance back online: re-spawns the "
                 "binary with a fresh link token; the perch onlines at its bind. A RUNNING "
                 "instance refuses — `--force` stops it first, then relinks")
      .positional("shell_ref", ref_help)
      .option("--owner")
      .flag("--force",
            "Relink an instance whose binary is STILL RUNNING: stop it first (the ordinary "
            "link-break close — pre-close instruction, termination window, authenticated kill), "
            "then re-spawn and link. Without it, a running instance refuses (relink is the "
            "online switch). Refused on `ephemeral` instances, whose close IS a teardown, and "
            "refused if the binary cannot be proven stopped — never launches a second one")
      .runs(cmd_relink);
}

}  // namespace kiv::cli::shell_verbs
