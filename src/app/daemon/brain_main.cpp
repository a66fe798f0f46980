#include "app/daemon/brain_main.h"

#include <fmt/ranges.h>

#include "app/daemon/brain_supervisor.h"
#include "app/daemon/net_consumers.h"
#include "app/daemon/ready_file.h"
#include "base/json/names.h"
#include "base/os/output.h"
#include "base/os/this_process.h"
#include "core/adapter/identity_env.h"
#include "core/context/index_writer.h"
#include "core/home/stderr_log.h"
#include "link/ipc/brain.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/lifecycle_log.h"
#include "link/ipc/socket_names.h"
#include "service/live/activity.h"
#include "service/live/live_host.h"
#include "service/shell/drive_client.h"
#include "service/shell/frames.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto heartbeat_period = 500ms;

// Never destroyed, so the brain's threads may refer to it. They end with the process.
struct BrainProcess {
  const Home home;
  const std::uint64_t generation;
  const home::StartReason reason;
  ipc::Brain broker;  // The heartbeat's own.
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
      .read_link_token = [](const Path& dir) { return shell::read_link_token(dir); },
      .push_activity =
          [home](const live::LinkObservation& link, std::uint64_t since_ms) {
            const std::string frame =
                shell::compose_activity_frame(link.owner, link.activity.idle, since_ms);
            std::ignore = shell::drive_write(home, shell::DriveHub::Kind::activity,
                                             {link.owner, link.shell}, link.link_token, frame);
          },
  };
}

Result<> start_hosts(const BrainProcess& brain) {
  KIV_TRY(os::start_detached("live-host", [&brain] {
    live::LiveHost(brain.home, brain.reason).run(brain.never_stopped);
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
  adapter::scrub_identity_env();
  ipc::log_stamp();  // The log's monotonic stamps count from here.
  home::install_stderr_log(home, "brain", generation);

  ipc::Brain broker = KIV_TRY(ipc::connect_retry(ipc::broker_socket_name(home)));
  // From here on the connection tells of the daemon's end. Children would inherit a SIG_IGN.
  std::signal(orphaned_signal, [](int) {});
  os::report("BRAIN_UP: connected to broker {} (pid {}, generation {}, start-reason {})",
             broker.socket_name(), os::own_pid(), generation, json::name_of(reason));

  static BrainProcess& brain = *new BrainProcess{home, generation, reason, std::move(broker)};
  announce_image(brain);
  resume_sessions(brain);
  report_ready(brain);
  KIV_TRY(start_hosts(brain));
  return keep_heartbeat(brain);
}

}  // namespace kiv::daemon
