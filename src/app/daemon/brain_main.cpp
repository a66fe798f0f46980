#include "app/daemon/brain_main.h"

#include <fmt/ranges.h>

#include "app/daemon/brain_supervisor.h"
#include "app/daemon/net_consumers.h"
#include "app/daemon/ready_file.h"
#include "base/json/names.h"
#include "base/os/heap.h"
#include "base/os/output.h"
#include "base/os/resident_code.h"
#include "base/os/this_process.h"
#include "base/os/thread.h"
#include "core/adapter/identity_env.h"
#include "core/context/index_writer.h"
#include "core/home/lent_databases.h"
#include "core/home/stderr_log.h"
#include "core/peer/snapshots.h"
#include "core/trust/node_key.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/lifecycle_log.h"
#include "link/ipc/socket_names.h"
#include "service/live/activity.h"
#include "service/live/live_host.h"
#include "service/live/rest.h"
#include "service/remote/wan_rest.h"
#include "service/shell/drive_client.h"
#include "service/shell/frames.h"
#include "service/shell/wake.h"
#include "service/web/serve_control.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto heartbeat_period = 500ms;
// The brain's threads sleep between passes, and what each allocates is small and short-lived; an
// arena for each of them would hold its own pages (its streams' threads come and go). With one
// heap, what a pass frees is there for the next pass on any thread.
constexpr int heap_arenas = 1;
// At rest the brain runs a few passes of its hosts', and its start-up's code would stay mapped; as
// the daemon's.
constexpr auto code_release_period = 2s;

// Never destroyed, so the brain's threads may refer to it. They end with the process.
struct BrainProcess {
  const Home home;
  const std::uint64_t generation;
  const home::StartReason reason;
  ipc::BrokerClient broker;  // The heartbeat's own.
  std::optional<std::string> exe_hash;
  const os::StopFlag never_stopped;
  NetConsumers net_consumers{home, never_stopped};
};

std::uint64_t ms_since(os::Instant began) { return os::to_ms(os::now() - began); }

void announce_image(BrainProcess& brain) {
  const os::Instant began = os::now();
  const auto recorded = brain.broker.announce_coordinator_image(brain.generation);
  if (!recorded) {
    os::report("BRAIN_IMAGE_ANNOUNCE_NONFATAL: {} — continuing", recorded.error());
  } else if (!*recorded) {
    os::report(
        "BRAIN_IMAGE_UNRECORDED: broker did not record this brain's image for generation {} — "
        "`daemon status` will report the coordinator image as not reported",
        brain.generation);
  }
  os::report("BRAIN_PHASE:announce done in {}ms", ms_since(began));
}

void resume_sessions(BrainProcess& brain) {
  const os::Instant began = os::now();
  const auto resumed = brain.broker.resume_session_cursors();
  if (!resumed) {
    os::report("BRAIN_RESUME_NONFATAL: {} — no sessions resumed, continuing", resumed.error());
  } else if (!resumed->empty()) {
    os::report("BRAIN_RESUMED: re-established {} session cursor(s): [{}]", resumed->size(),
               fmt::join(*resumed, ", "));
  }
  os::report("BRAIN_PHASE:resume done in {}ms", ms_since(began));
}

void report_ready(BrainProcess& brain) {
  const os::Instant began = os::now();
  brain.exe_hash = current_exe_hash();
  const std::uint64_t hash_ms = ms_since(began);
  write_ready(brain.home, brain.generation, brain.exe_hash);
  os::report("BRAIN_PHASE:ready written in {}ms (exe-hash {}ms, computed=true) path {}",
             ms_since(began), hash_ms, ready_file_path(brain.home).string());
}

// Each linked shell hears when its owner turns busy or idle.
live::ShellLinks shell_links(const Home& home) {
  return {
      .read_link_token = [](const home::Perch& perch) { return shell::read_link_token(perch); },
      .push_activity =
          [home](const live::LinkObservation& link, std::uint64_t since_ms) {
            const std::string frame =
                shell::compose_activity_frame(link.owner, link.activity.idle, since_ms);
            std::ignore = shell::drive_write(home, shell::DriveHub::Kind::activity,
                                             {link.owner, link.shell}, link.link_token, frame);
          },
  };
}

// The node that last saw the owner at work, among the others that have it live.
std::optional<NodeId> node_hosting(const Home& home, const PerchName& owner) {
  const auto own = trust::own_node_hex(home);
  std::optional<NodeId> best;
  std::uint64_t best_ms = 0;
  for (const auto& [subnet, registry] : peer::load_registry_snapshots(home)) {
    for (const peer::Instance& row : registry.instances(owner)) {
      if ((own && row.node == *own) || !row.is_live()) continue;
      const std::uint64_t active_ms = row.last_active_ms.value_or(0);
      if (!best || active_ms > best_ms) best = row.node, best_ms = active_ms;
    }
  }
  return best;
}

Result<std::string> forward_wake(const Home& home, const PerchName& owner) {
  const auto node = node_hosting(home, owner);
  if (!node) {
    return fail(ErrorKind::not_found,
                "WAKE_NO_REACHABLE_INSTANCE:{}: no instance of the owner on any reachable node — a "
                "fresh-spawn-to-wake rides the deferred instantiate-anywhere capability (the "
                "shell_wake_spawn_anywhere grant shape is its seam)",
                owner);
  }
  using Kind = remote::WanRestOutcome::Kind;
  const auto outcome = remote::wan_rest(home, fmt::format("{}@{}", owner, *node), "wake");
  const auto forwarded = [&](std::string_view what) {
    return fmt::format(
        "WAKE_FORWARDED:{}@{}: {}; this shell stays offline here (no cross-node shell link for it)",
        owner, *node, what);
  };
  switch (outcome.kind) {
    case Kind::edge: return forwarded(fmt::format("woke ({})", outcome.text));
    case Kind::no_edge: return forwarded("already awake");
    case Kind::no_reply:
      return fail(ErrorKind::other, "WAKE_FORWARD_FAIL:{}@{}: refused or dropped (no reply)", owner,
                  *node);
    default: break;
  }
  return fail(ErrorKind::other, "WAKE_FORWARD_FAIL:{}@{}: {}", owner, *node, outcome.text);
}

// How a waker's request reaches the owner: its rest state here, or its node.
shell::WakeRoutes wake_routes() {
  return {
      .read_rest = [](const Home& home, const PerchName& owner) -> std::optional<shell::OwnerRest> {
        const auto reading = live::read_rest(home::Perch(home, owner));
        if (!reading) return std::nullopt;
        switch (reading->state) {
          case live::RestState::active: return shell::OwnerRest::active;
          case live::RestState::dormant: return shell::OwnerRest::dormant;
          case live::RestState::suspended: return shell::OwnerRest::suspended;
        }
        return std::nullopt;
      },
      .revive = [](const Home& home, const PerchName& owner) -> Result<> {
        KIV_TRY(live::daemon_rest_event(home, owner, live::RestEvent::wake));
        return {};
      },
      .forward = forward_wake,
  };
}

// Right after brain.ready, so that the shells of the owners that are online come back first.
Result<> start_wake_host(const BrainProcess& brain) {
  return os::start_detached("shell-wake",
                            [&brain] { shell::WakeHost(brain.home, wake_routes()).run(); });
}

Result<> start_hosts(const BrainProcess& brain) {
  KIV_TRY(os::start_detached("live-host", [&brain] {
    const auto reap = [&brain] {
      const auto reaped = web::reap_expired_entries(brain.home);
      if (!reaped) os::report("SERVE_REAP_LOCK_FAIL: {}", reaped.error());
    };
    live::LiveHost(brain.home, brain.reason, {reap}).run(brain.never_stopped);
  }));
  KIV_TRY(os::start_detached("activity-observer", [&brain] {
    live::ActivityObserver(brain.home, shell_links(brain.home)).run(brain.never_stopped);
  }));
  KIV_TRY(os::start_detached("project-index", [&brain] {
    context::run_index_writer(brain.home, os::system_clock(), brain.never_stopped);
  }));
  return {};
}

Result<> beat(BrainProcess& brain) {
  KIV_TRY(brain.net_consumers.start_due(KIV_TRY(brain.broker.net_status())));
  // The broker says nothing unasked, so only its end cuts this short.
  os::first_readable({brain.broker.fd()}, heartbeat_period);
  // Being asked for its sessions also makes the broker bring their perches' records up to date.
  KIV_TRY(brain.broker.sessions());
  write_ready(brain.home, brain.generation, brain.exe_hash);
  return {};
}

Result<> keep_heartbeat(BrainProcess& brain) {
  while (true) {
    auto beaten = beat(brain);
    if (beaten) continue;
    os::report("BRAIN_BROKER_LOST: {} — exiting for supervised respawn", beaten.error());
    return beaten;
  }
}

}  // namespace

Result<> run_brain(const Home& home, std::uint64_t generation, home::StartReason reason) {
  os::limit_heap_arenas(heap_arenas);
  os::allow_open_files();
  adapter::scrub_identity_env();
  ipc::log_stamp();  // The log's monotonic stamps count from here.
  home::install_stderr_log(home, "brain", generation);

  ipc::BrokerClient broker = KIV_TRY(ipc::connect_retry(ipc::broker_socket_name(home)));
  // From here on the connection tells of the daemon's end. Children would inherit a SIG_IGN.
  std::signal(orphaned_signal, [](int) {});
  os::report("BRAIN_UP: connected to broker {} (pid {}, generation {}, start-reason {})",
             broker.socket_name(), os::own_pid(), generation, json::name_of(reason));

  // A message from a peer is checked against the target's spool and marked there, and the
  // listener's address read from the registry, over connections kept open between messages.
  home::keep_connections_open();
  static BrainProcess& brain = *new BrainProcess{home, generation, reason, std::move(broker)};
  announce_image(brain);
  resume_sessions(brain);
  report_ready(brain);
  KIV_TRY(start_wake_host(brain));
  KIV_TRY(start_hosts(brain));
  os::release_stack_below();  // What the start-up grew; the heartbeat needs far less.
  const auto code_release = KIV_TRY(os::start_code_release(code_release_period));
  return keep_heartbeat(brain);
}

}  // namespace kiv::daemon
