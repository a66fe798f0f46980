#include "service/shell/wake.h"

#include <algorithm>

#include "base/os/child.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/os/spawn.h"
#include "base/os/thread.h"
#include "core/adapter/command_template.h"
#include "core/adapter/program.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/home/shell_process.h"
#include "core/home/shell_records.h"
#include "service/shell/lifecycle.h"
#include "service/shell/waker.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto pass_period = 5s;
constexpr auto stop_slice = 50ms;
constexpr std::uint64_t boot_margin_ms = 10'000;

std::string name_of(const ShellRef& shell) {
  return fmt::format("{}/{}", shell.owner.str(), shell.shell.str());
}

bool process_may_live(const home::Perch& perch) {
  const auto process = home::read_shell_process(perch);
  return process && process->pid != 0 &&
         home::relay_liveness(process->pid, process->started_at) != home::RelayLiveness::dead;
}

std::uint64_t backoff_ms(const WakerPolicy& policy, std::uint32_t crashes) {
  const std::uint32_t doublings = std::min<std::uint32_t>(crashes - 1, 20);
  const std::uint64_t delay = policy.base_ms << doublings;
  const bool overflowed = (delay >> doublings) != policy.base_ms;
  return std::min(policy.cap_ms, overflowed ? UINT64_MAX : delay);
}

// False once stopped.
bool wait_out(std::uint64_t delay_ms, const std::atomic<bool>& stop) {
  for (const os::Deadline deadline = os::from_ms(delay_ms); !deadline.passed();) {
    if (stop) return false;
    os::sleep_for(std::min<os::Duration>(stop_slice, deadline.remaining()));
  }
  return !stop;
}

std::string_view prefix_of(std::optional<OwnerRest> rest) {
  return rest == OwnerRest::dormant ? "owner dormant (left in place); " : "";
}

Result<std::vector<std::string>> waker_argv(const ShellRef& shell, const std::string& adapter_name,
                                            const ShellAdapter& adapter) {
  // A waker runs while no link is open, so its token is one that nothing holds.
  adapter::KeyMap keys{
      {"id", shell.shell.str()}, {"adapter_name", adapter_name}, {"link_token", mint_link_token()}};
  if (adapter.dir) keys.emplace("adapter_dir", adapter.dir->native());
  auto argv = adapter::fill_template_tokens(*adapter.table.wake_command, keys);
  if (!argv) return fail(ErrorKind::invalid_input, "{}", argv.error().text);
  if (argv->empty()) return fail(ErrorKind::invalid_input, "empty wake_command");
  if (adapter.dir) argv->front() = adapter::resolve_program_in_dir(argv->front(), *adapter.dir);
  return *std::move(argv);
}

}  // namespace

Result<std::string> resolve_wake(const Home& home, const ShellRef& shell,
                                 const WakeRoutes& routes) {
  if (!os::exists(home::Perch(home, shell.owner).info_file())) {
    return routes.forward(home, shell.owner);
  }
  const auto rest = routes.read_rest(home, shell.owner);
  std::string prefix(prefix_of(rest));
  if (rest == OwnerRest::suspended) {
    if (auto revived = routes.revive(home, shell.owner); !revived) {
      return fail(ErrorKind::other, "revive owner: {}", revived.error());
    }
    prefix = "revived owner; ";
  }
  const home::Perch perch = shell.perch(home);
  if (process_may_live(perch)) {
    return fmt::format("{}already relaunched pid={} (online at bind)", prefix,
                       home::read_shell_process(perch)->pid);
  }
  const auto info = home::read_shell_info(perch);
  const auto adapter = info ? shell_adapter(home, info->adapter_name) : std::nullopt;
  if (!adapter) return fail(ErrorKind::not_found, "no [shell] table for the instance's adapter");
  auto launched = launch_shell(home, shell, info->adapter_name, *adapter);
  if (!launched) return fail(std::move(launched).error());
  return fmt::format("{}relaunched pid={} (online at bind)", prefix, *launched);
}

void watcher_run(const Home& home, const Watcher& watcher, const std::atomic<bool>& stop) {
  const std::string name = name_of(watcher.shell);
  const home::Perch perch = watcher.shell.perch(home);
  if (watcher.argv.empty()) return os::report("WAKER_EMPTY:{}: empty wake_command", name);
  std::uint32_t crashes = 0;
  while (!stop) {
    const os::Program program{.name = watcher.argv.front(),
                              .args = {watcher.argv.begin() + 1, watcher.argv.end()}};
    auto child = os::spawn(program);
    if (!child) {
      os::report("WAKER_SPAWN_FAIL:{}: {} (giving up)", name, child.error());
      return mark_gave_up(perch);
    }
    record_waker_launch(perch, child->pid());
    const auto exited = child->wait();
    forget_waker(perch);
    if (stop) return;
    if (exited && exited->code == wake_exit_code) {
      const auto woken = resolve_wake(home, watcher.shell, watcher.routes);
      if (woken) return os::report("SHELL_WAKE:{}: {}", name, *woken);
      return os::report("SHELL_WAKE_FAIL:{}: {}", name, woken.error());
    }
    if (++crashes >= watcher.policy.give_up_after) {
      os::report("WAKER_GAVE_UP:{}: {} consecutive crash-exits (cleared by the next relink/launch)",
                 name, crashes);
      return mark_gave_up(perch);
    }
    if (!wait_out(backoff_ms(watcher.policy, crashes), stop)) return;
  }
}

bool WakeSet::running(const ShellRef& shell) {
  const std::lock_guard lock(mutex_);
  const auto found = watchers_.find({shell.owner.str(), shell.shell.str()});
  if (found == watchers_.end()) return false;
  if (!found->second.thread->finished()) return true;
  watchers_.erase(found);
  return false;
}

void WakeSet::start(Watcher watcher) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const Key key{watcher.shell.owner.str(), watcher.shell.shell.str()};
  auto thread = os::Thread::start("shell-waker", [home = home_, watcher = std::move(watcher),
                                                  stop] { watcher_run(home, watcher, *stop); });
  if (!thread)
    return os::report("WAKER_THREAD_FAIL:{}/{}: {}", key.first, key.second, thread.error());
  const std::lock_guard lock(mutex_);
  watchers_.insert_or_assign(key, Handle{stop, *std::move(thread)});
}

void WakeSet::stop_watcher(const ShellRef& shell) {
  std::optional<Handle> handle;
  {
    const std::lock_guard lock(mutex_);
    const auto found = watchers_.find({shell.owner.str(), shell.shell.str()});
    if (found == watchers_.end()) return;
    handle = std::move(found->second);
    watchers_.erase(found);
  }
  *handle->stop = true;
  kill_waker_at(shell.perch(home_));
  handle->thread->join();
}

std::vector<ShellRef> WakeSet::reap() {
  const std::lock_guard lock(mutex_);
  std::erase_if(watchers_, [](const auto& entry) { return entry.second.thread->finished(); });
  std::vector<ShellRef> left;
  for (const auto& [key, _] : watchers_) {
    auto owner = PerchName::parse(key.first);
    auto shell = PerchName::parse(key.second);
    if (owner && shell) left.push_back({*std::move(owner), *std::move(shell)});
  }
  return left;
}

void WakeHost::run() {
  owner_online_edges();
  restore_at_boot();
  while (true) {
    restore_on_owner_online();
    reconcile_once();
    os::release_stack_below();  // What a pass grew, it gives back until the next.
    os::sleep_for(pass_period);
  }
}

std::vector<PerchName> WakeHost::owner_online_edges() {
  std::map<std::string, bool> now;
  std::vector<PerchName> edges;
  for (const PerchName& owner : home::list_self_perch_ids(home_)) {
    const bool alive = home::is_perch_alive(home::Perch(home_, owner));
    const auto before = online_.find(owner.str());
    if (alive && (before == online_.end() || !before->second)) edges.push_back(owner);
    now.emplace(owner.str(), alive);
  }
  online_ = std::move(now);
  return edges;
}

std::vector<std::string> WakeHost::restore_at_boot() {
  std::vector<std::string> launched;
  for (const PerchName& owner : home::list_self_perch_ids(home_)) {
    restore_owner(owner, false, launched);
  }
  return launched;
}

std::vector<std::string> WakeHost::restore_on_owner_online() {
  std::vector<std::string> launched;
  for (const PerchName& owner : owner_online_edges()) restore_owner(owner, true, launched);
  return launched;
}

void WakeHost::restore_owner(const PerchName& owner, bool on_edge,
                             std::vector<std::string>& launched) {
  if (!home::is_perch_alive(home::Perch(home_, owner))) return;
  const std::string_view tag = on_edge ? "SHELL_OWNER_ONLINE_RESTORE" : "SHELL_BOOT_RESTORE";
  for (const home::ShellInstance& each : home::list_shells(home_, owner)) {
    const ShellRef shell{owner, each.id};
    const home::Perch perch = shell.perch(home_);
    const auto adapter = shell_adapter(home_, each.info.adapter_name);
    if (!adapter || !adapter->table.persistent || home::is_shell_online(perch, each.info) ||
        process_may_live(perch)) {
      continue;
    }
    if (on_edge) set_.stop_watcher(shell);
    const auto pid = launch_shell(home_, shell, each.info.adapter_name, *adapter);
    if (pid) {
      os::eprintln("{}D:{}", tag, name_of(shell));
      launched.push_back(name_of(shell));
    } else {
      os::eprintln("{}_FAIL:{}: {}", tag, name_of(shell), pid.error());
    }
  }
}

void WakeHost::heal_records() {
  for (const PerchName& owner : home::list_self_perch_ids(home_)) {
    for (home::ShellInstance each : home::list_shells(home_, owner)) {
      if (each.info.status != home::shell_online) continue;
      const home::Perch perch = home::Perch::of_shell(home_, owner, each.id);
      const std::string status = home::effective_status(perch, each.info);
      if (status == home::shell_online) continue;
      each.info.status = status;
      if (home::write_shell_info(perch, each.info)) {
        os::report("SHELL_RECORD_HEALED:{}/{}: online -> {}", owner, each.id, status);
      }
    }
  }
}

void WakeHost::stop_unwanted() {
  for (const ShellRef& shell : set_.reap()) {
    const auto info = home::read_shell_info(shell.perch(home_));
    if (!info || info->status != home::shell_offline) set_.stop_watcher(shell);
  }
}

void WakeHost::consider(const PerchName& owner, const PerchName& id,
                        std::optional<std::uint64_t> boot_ms) {
  const ShellRef shell{owner, id};
  if (set_.running(shell)) return;
  const home::Perch perch = shell.perch(home_);
  const auto info = home::read_shell_info(perch);
  if (!info) return;
  const auto adapter = shell_adapter(home_, info->adapter_name);
  if (!adapter || info->status != home::shell_offline || process_may_live(perch)) return;
  if (!adapter->table.persistent && home::shell_pid_provably_dead(perch)) {
    // A shell that died in this boot was closed on purpose; one from before the boot was not.
    const auto launch = home::read_shell_launch(perch);
    if (!launch || !boot_ms || launch->launched_ms + boot_margin_ms >= *boot_ms) return;
  }
  if (!adapter->table.wake_command || gave_up(perch)) return;
  kill_waker_at(perch);
  auto argv = waker_argv(shell, info->adapter_name, *adapter);
  if (!argv) return os::report("WAKER_TEMPLATE:{}: {}", name_of(shell), argv.error());
  set_.start({shell, *std::move(argv), policy_, routes_});
}

void WakeHost::start_watchers() {
  const auto boot_ms = os::boot_instant_ms();
  for (const PerchName& owner : home::list_self_perch_ids(home_)) {
    for (const home::ShellInstance& each : home::list_shells(home_, owner)) {
      consider(owner, each.id, boot_ms);
    }
  }
}

void WakeHost::reconcile_once() {
  heal_records();
  stop_unwanted();
  start_watchers();
}

}  // namespace kiv::shell
