/*
 * Starts shells, closes them, and applies an owner's own start and stop to its shells. A launch
 * rotates the link token, fills the adapter's command, spawns it either detached or through the
 * broker, and then records the pid; if the record cannot be written, the new process is torn down
 * again. A close says goodbye, waits, kills, clears the pid, retires the token and settles the
 * record, in that order. Both rest on the recorded process, which is judged by pid together with
 * start time, since a pid alone may have passed to another program.
 */
#include "service/shell/lifecycle.h"

#include <tuple>

#include "base/os/child.h"
#include "base/os/output.h"
#include "base/os/program.h"
#include "base/os/thread.h"
#include "core/adapter/command_template.h"
#include "core/adapter/identity_env.h"
#include "core/adapter/profiles.h"
#include "core/adapter/program.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/home/shell_process.h"
#include "core/home/shell_records.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/detached_child.h"
#include "link/ipc/socket_names.h"
#include "service/shell/drive_client.h"
#include "service/shell/frames.h"
#include "service/shell/stdin_delivery.h"
#include "service/shell/tunnel_client.h"
#include "service/shell/waker.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto check_pause = 50ms;
// Forty checks with a pause of 50 ms make a window of about two seconds after the kill.
constexpr int survivor_checks = 40;
constexpr auto cleanup_patience = 2s;

home::RelayLiveness liveness_of(const home::ShellProcess& process) {
  return home::relay_liveness(process.pid, process.started_at);
}

// A pid of 0 means that no process is known, and is treated like a missing record. launch_brokered
// writes 0 when the broker reports no pid.
std::optional<home::ShellProcess> recorded_process(const home::Perch& perch) {
  auto process = home::read_shell_process(perch);
  if (!process || process->pid == 0) return std::nullopt;
  return process;
}

// New rows are stamped under the new key from now on; these are the ones that wait already.
void restamp_after(const home::Perch& perch, const LinkKey& next,
                   const std::optional<std::string>& current,
                   const std::optional<std::string>& retired) {
  // Each pass rewrites only rows that verify under its own key, so a row already moved to the next
  // key is not touched by the second pass.
  if (current) restamp_pending_at(perch, next, link_key(*current));
  if (retired) restamp_pending_at(perch, next, link_key(*retired));
}

Result<> publish_launch(const home::Perch& perch, os::Pid pid) {
  return home::record_shell_launch(perch, pid, os::now_ms());
}

Result<os::Pid> launch_detached(const Home& home, const ShellRef& shell,
                                std::string_view adapter_name, const ShellAdapter& adapter) {
  const auto [argv, token] = KIV_TRY(fill_spawn_command(home, shell, adapter_name, adapter));
  // Launched by a command, as when no daemon answers, it would otherwise inherit the identity of
  // the session that ran it; the daemon's own environment has none.
  os::Program program{.name = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  adapter::withhold_session(program);
  // The token travels in the environment as well as being offered to the command template. It is
  // added after the session's variables are withheld, so that step cannot remove it.
  program.env.push_back({std::string(adapter::link_token_variable), token});
  auto child = ipc::spawn_detached_child(program);
  if (!child) return fail(ErrorKind::other, "spawn {}: {}", program.name, child.error());
  const home::Perch perch = shell.perch(home);
  // The pid exists only after the spawn, so a failure to record it leaves a running child that no
  // later close could find. That is why the child is killed below.
  auto published = publish_launch(perch, child->pid());
  if (published) return child->pid();

  ipc::kill_tree(*child);
  const auto waited = child->wait_for(cleanup_patience);
  // Three endings: the wait itself failed, the child stopped in time, or it was still there after
  // two seconds. Only the second is reported as stopped.
  const std::string note =
      !waited   ? fmt::format("CLEANUP UNCONFIRMED for newly spawned pid={}: {}", child->pid(),
                              waited.error())
      : *waited ? std::string("newly spawned child stopped")
                : fmt::format("CLEANUP UNCONFIRMED: newly spawned pid={} may still be running",
                              child->pid());
  const std::string text =
      fmt::format("record launch: {}; {}; previous identity retained", published.error(), note);
  os::report("SHELL_LAUNCH_PUBLICATION_FAILED:{}: {}", perch.dir(), text);
  return fail(ErrorKind::other, "{}", text);
}

// The counterpart of launch_detached for shells that take commands on standard input: the broker
// spawns the process and holds its session.
Result<os::Pid> launch_brokered(const Home& home, const ShellRef& shell,
                                std::string_view adapter_name, const ShellAdapter& adapter) {
  const auto [argv, token] = KIV_TRY(fill_spawn_command(home, shell, adapter_name, adapter));
  const std::string socket = ipc::broker_socket_name(home);
  auto broker = ipc::BrokerClient::connect(socket);
  if (!broker) return fail(with_context("broker connect", std::move(broker).error()));
  const ipc::SpawnReq request{
      .program = argv.front(),
      .args = {argv.begin() + 1, argv.end()},
      .rows = 24,
      .cols = 512,
      .endpoint = fmt::format("{}/shells/{}", shell.owner.str(), shell.shell.str()),
      .env = {{std::string(adapter::link_token_variable), token}},
  };
  auto spawned = broker->spawn_session_pid(request);
  if (!spawned) return fail(with_context("broker spawn", std::move(spawned).error()));
  // Giving up the seat is best effort; a failure does not undo a launch that has succeeded.
  std::ignore = broker->give_up_seat(spawned->session_id);
  const os::Pid pid = spawned->pid.value_or(0);
  auto published = publish_launch(shell.perch(home), pid);
  if (published) return pid;

  std::string note;
  // The cleanup uses a new connection with a limit of 15 seconds, so a broker that does not answer
  // cannot hold the failed launch forever.
  auto cleaner = ipc::BrokerClient::connect_bounded(socket, 15s, ipc::pump_trace_from_env());
  auto torn = cleaner ? cleaner->teardown_session(spawned->session_id, "")
                      : Result<>(fail(cleaner.error()));
  // Success means only that the broker took the teardown request, so the note does not claim that
  // the process has ended.
  note = torn ? fmt::format(
                    "teardown requested for newly spawned session={}; completion "
                    "unconfirmed",
                    spawned->session_id)
              : fmt::format(
                    "CLEANUP UNCONFIRMED for newly spawned session={}: {}; it may still "
                    "be running",
                    spawned->session_id, torn.error());
  const std::string text =
      fmt::format("record launch: {}; {}; previous identity retained", published.error(), note);
  os::report("SHELL_LAUNCH_PUBLICATION_FAILED:{}/{}: {}", shell.owner, shell.shell, text);
  return fail(ErrorKind::other, "{}", text);
}

// Best effort: an adapter without a closing text, or a shell without a current token, gets no
// goodbye, and spool errors are ignored. It must run before the token is retired, because the
// frame is stamped with it.
void say_goodbye(const Home& home, const ShellRef& shell, const adapter::Shell& table) {
  const home::Perch perch = shell.perch(home);
  const auto token = read_link_token(perch);
  if (!table.pre_close || !token) return;
  const std::string frame = compose_close_frame(shell.owner, *table.pre_close);
  std::ignore = spool_shell_frame(home, shell, stamp_frame(link_key(*token), frame));
  // A shell on standard input does not drain the spool itself, so the waiting rows are pushed to
  // it now.
  if (table.command_receipt == adapter::CommandReceipt::standard_input) {
    std::ignore = deliver_stdin_pending(home, shell);
  }
}

// Returns early once the process is proven dead. An unknown state is waited out like a live one.
void wait_until_dead(const home::ShellProcess& process, os::Duration patience) {
  for (const os::Deadline deadline = patience; !deadline.passed();) {
    if (liveness_of(process) == home::RelayLiveness::dead) return;
    os::sleep_for(check_pause);
  }
}

// Called after the kill. A survivor is only reported, and the close goes on.
void await_exit(const ShellRef& shell, const home::ShellProcess& process) {
  for (int check = 0; check < survivor_checks; ++check) {
    if (liveness_of(process) == home::RelayLiveness::dead) return;
    os::sleep_for(check_pause);
  }
  os::report(
      "SHELL_CLOSE_SURVIVOR:{}/{}: a process is still alive at recorded pid={} after the close "
      "window — either the kill was refused (a preceding SHELL_KILL_REFUSED_* line names why) or "
      "the binary outlived it; the perch is being closed regardless",
      shell.owner, shell.shell, process.pid);
}

// The result says whether a record remains: false after an ephemeral shell was removed, true when
// the record was kept and marked offline. Without a table the shell is treated as not ephemeral.
Result<bool> settle_record(const Home& home, const ShellRef& shell,
                           const std::optional<adapter::Shell>& table) {
  if (table && table->ephemeral) {
    auto removed = home::teardown_shell(home, shell.owner, shell.shell);
    if (!removed) return fail(ErrorKind::other, "ephemeral teardown: {}", removed.error().text);
    return false;
  }
  const home::Perch perch = shell.perch(home);
  // The record is read and written back with only the status changed, so its other fields survive
  // the close.
  auto info = home::read_shell_info(perch);
  if (!info) return fail(ErrorKind::other, "{}: shell record unreadable at close", shell.shell);
  info->status = home::shell_offline;
  if (auto written = home::write_shell_info(perch, *info); !written) {
    return fail(with_context("flip offline", std::move(written).error()));
  }
  return true;
}

}  // namespace

// None covers both an adapter that does not resolve and one whose manifest has no shell part.
std::optional<ShellAdapter> shell_adapter(const Home& home, std::string_view adapter_name) {
  auto resolved = adapter::resolve_option(home, adapter_name);
  if (!resolved || !resolved->manifest.shell) return std::nullopt;
  return ShellAdapter{*std::move(resolved->manifest.shell), Path(resolved->record.source_dir)};
}

// Not a pure fill: it stops the waker, clears the gave-up mark and rotates the token. Those
// effects stay even if the template then fails, so call it only to launch.
Result<SpawnCommand> fill_spawn_command(const Home& home, const ShellRef& shell,
                                        std::string_view adapter_name,
                                        const ShellAdapter& adapter) {
  const home::Perch perch = shell.perch(home);
  kill_waker_at(perch);
  clear_gave_up(perch);
  // Read before the rotation, which puts the previous token in the retired place. Read afterwards,
  // the older token would be lost, and rows still stamped under it could no longer be moved to the
  // new key.
  const auto retired = read_retired_link_token(perch);
  auto rotated = rotate_link_token(home, shell);
  if (!rotated) return fail(with_context("park token", std::move(rotated).error()));
  restamp_after(perch, link_key(rotated->token), rotated->previous, retired);

  adapter::KeyMap keys{{"id", shell.shell.str()},
                       {"adapter_name", std::string(adapter_name)},
                       {"link_token", rotated->token},
                       {"perch_dir", perch.dir().native()}};
  // Without a directory the adapter_dir key is absent from the map, not empty.
  if (adapter.dir) keys.emplace("adapter_dir", adapter.dir->native());
  auto argv = adapter::fill_template_tokens(adapter.table.spawn, keys);
  if (!argv) return fail(ErrorKind::invalid_input, "{}", argv.error().text);
  if (argv->empty()) return fail(ErrorKind::invalid_input, "empty spawn command");
  // Only the program name is resolved against the adapter's directory; the arguments stay as the
  // template gave them.
  if (adapter.dir) argv->front() = adapter::resolve_program_in_dir(argv->front(), *adapter.dir);
  return SpawnCommand{*std::move(argv), std::move(rotated->token)};
}

Result<os::Pid> launch_shell(const Home& home, const ShellRef& shell, std::string_view adapter_name,
                             const ShellAdapter& adapter) {
  // An adapter that declares no receipt is launched as relay.
  switch (adapter.table.command_receipt.value_or(adapter::CommandReceipt::relay)) {
    case adapter::CommandReceipt::http:
      return fail(ErrorKind::unsupported,
                  "command_receipt=http is not implemented yet — spawn refused (an unimplemented "
                  "mode never falls back silently)");
    case adapter::CommandReceipt::standard_input:
      // The daemon is required on this path, so a failed start ends the launch. In
      // launch_shell_from the same failure is ignored, because a relay shell can be launched
      // without it.
      if (auto running = ipc::ensure_running(home); !running) {
        return fail(with_context("daemon start", std::move(running).error()));
      }
      return launch_brokered(home, shell, adapter_name, adapter);
    case adapter::CommandReceipt::relay: break;
  }
  return launch_detached(home, shell, adapter_name, adapter);
}

Result<bool> close_shell(const Home& home, const ShellRef& shell,
                         const std::optional<adapter::Shell>& table) {
  const home::Perch perch = shell.perch(home);
  const auto process = recorded_process(perch);
  // The goodbye and the wait are skipped only when no process is recorded or it is proven dead; an
  // unknown state still gets both.
  if (process && liveness_of(*process) != home::RelayLiveness::dead) {
    if (table) say_goodbye(home, shell, *table);
    // With no table or no timeout the patience is zero, and the kill follows without a grace
    // period.
    const auto patience = table ? table->close_timeout_ms.value_or(0) : 0;
    wait_until_dead(*process, os::from_ms(patience));
  }
  kill_shell_at(perch);
  kill_waker_at(perch);
  if (process) await_exit(shell, *process);
  // The pid is cleared even if the process outlived the kill. A failure is reported but does not
  // stop the close, so the link is still retired.
  if (auto cleared = home::clear_shell_pid(perch); !cleared) {
    os::report(
        "SHELL_CLOSE_IDENTITY_CLEAR_FAILED:{}/{}: {} — retiring the link and marking offline "
        "regardless",
        shell.owner, shell.shell, cleared.error());
  }
  // Comes after the goodbye, which needs the token, and before the record is settled, which may
  // remove the shell altogether.
  retire_link_token(home, shell);
  std::ignore = drive_clear(home, shell);
  std::ignore = tunnel_clear(home, shell);
  return settle_record(home, shell, table);
}

// Acts on three verdicts. Alive: kill, and keep the record. Dead: kill nothing, since the pid may
// now belong to another process, and clear the record. Unknown: neither kill nor clear.
void kill_shell_at(const home::Perch& shell) {
  const auto process = recorded_process(shell);
  if (!process) return;
  switch (liveness_of(*process)) {
    case home::RelayLiveness::alive:
      if (auto killed = kill_shell_pid(process->pid); !killed) {
        os::report("SHELL_KILL_FAIL:{}: recorded pid={}: {} — keeping the record", shell.dir(),
                   process->pid, killed.error());
      }
      return;
    case home::RelayLiveness::dead:
      os::report(
          "SHELL_KILL_REFUSED_GONE:{}: recorded pid={} is not the binary we launched (absent, or "
          "the pid was recycled onto another process) — retiring the record and killing nothing",
          shell.dir(), process->pid);
      if (auto cleared = home::clear_shell_pid(shell); !cleared) {
        os::report("SHELL_CLEAR_FAILED:{}: could not complete identity retirement: {}", shell.dir(),
                   cleared.error());
      }
      return;
    case home::RelayLiveness::unknown:
      os::report(
          "SHELL_KILL_REFUSED_UNPROVEN:{}: recorded pid={} could not be identified (unreadable "
          "start time, or no process table on this platform) — refusing the kill and keeping the "
          "record; the binary may still be running",
          shell.dir(), process->pid);
      return;
  }
}

// One shell's failure is added to the list and the others still get their turn; an empty list
// means that none failed. If both edges are set, a shell listed as online is closed and not
// relaunched in the same pass.
std::vector<std::string> cascade_owner_edge(const Home& home, const PerchName& owner,
                                            OwnerEdge edge) {
  std::vector<std::string> failures;
  for (const home::ShellInstance& each : home::list_shells(home, owner)) {
    const ShellRef shell{owner, each.id};
    const auto adapter = shell_adapter(home, each.info.adapter_name);
    if (edge.closing && each.info.status == home::shell_online) {
      // A shell whose adapter no longer resolves is still closed, but with no goodbye, no grace
      // period and no ephemeral removal.
      const auto table = adapter ? std::optional(adapter->table) : std::nullopt;
      if (auto closed = close_shell(home, shell, table); !closed) {
        failures.push_back(fmt::format("{}: close: {}", each.id.str(), closed.error()));
      }
    } else if (edge.relaunching && each.info.status == home::shell_offline && adapter &&
               adapter->table.persistent) {
      // Only offline shells of a persistent adapter are relaunched. This calls launch_shell
      // directly, so the launch is made in this process and not routed to the daemon.
      if (auto launched = launch_shell(home, shell, each.info.adapter_name, *adapter); !launched) {
        failures.push_back(fmt::format("{}: relaunch: {}", each.id.str(), launched.error()));
      }
    }
  }
  return failures;
}

}  // namespace kiv::shell
