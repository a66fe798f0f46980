#include "app/daemon/daemon_main.h"

#include "app/daemon/autostart.h"
#include "app/daemon/brain_supervisor.h"
#include "app/daemon/housekeeping.h"
#include "app/daemon/lan_serving.h"
#include "app/daemon/network.h"
#include "app/daemon/release_trial.h"
#include "app/daemon/web_serving.h"
#include "base/os/atomic_write.h"
#include "base/os/clock.h"
#include "base/os/heap.h"
#include "base/os/kept_texts.h"
#include "base/os/missing_files.h"
#include "base/os/output.h"
#include "base/os/periodic.h"
#include "base/os/resident_code.h"
#include "base/os/socket.h"
#include "base/os/termination.h"
#include "base/os/this_process.h"
#include "base/os/thread.h"
#include "base/os/when_readable.h"
#include "core/adapter/identity_env.h"
#include "core/home/daemon_start.h"
#include "core/home/lent_databases.h"
#include "core/mail/held_databases.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/daemon_files.h"
#include "link/ipc/lifecycle_log.h"
#include "link/ipc/socket_names.h"
#include "service/adapter_swap/adapter_apply.h"
#include "service/broker/broker.h"
#include "service/broker/exit_waiter.h"
#include "service/broker/seed_server.h"
#include "service/broker/session_process.h"
#include "service/courier/daemon_send.h"
#include "service/digest/hub.h"
#include "service/engine_room/bring_up.h"
#include "service/live/rest.h"
#include "service/notify/engine_room_alert.h"
#include "service/seals/ceremonies.h"
#include "service/shell/attachment_observer.h"
#include "service/shell/drive_hub.h"
#include "service/shell/linkhost.h"
#include "service/shell/tunnel_hub.h"
#include "service/supervisor/service_host.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto predecessor_patience = 10s;
constexpr auto claim_attempt = 20ms;
// The daemon's threads come and go with its connections, and one that allocates while others do
// takes an arena of its own, which keeps the pages that it frees: under a steady load of sends the
// heap held four times what was in use, and more each minute. Two arenas, and the free pages given
// back every half a minute, keep the daemon's size near what it holds.
constexpr int heap_arenas = 2;
constexpr auto heap_release_period = 30s;
// The code of the daemon's start-up, and of each burst of work, would otherwise stay mapped. What
// runs on is mapped again at a fault for each 64 KiB of it, microseconds in all; what a pass that
// comes now and then ran, such as a connection's handshake, stays mapped only until the next
// release.
constexpr auto code_release_period = 2s;
// Where descriptors run short.
constexpr os::Duration through_accept_pause = 1s;

// Never destroyed, so the daemon's threads may refer to it. They end with the process.
struct Daemon {
  const Home home;
  const std::optional<Path> through;
  const os::FileLock claim;
  broker::SeedServer seed;
  std::shared_ptr<nethost::NetHost> net;   // Null when there is no node key.
  std::shared_ptr<broker::Broker> broker;  // Null when its socket could not be bound.
  std::shared_ptr<supervisor::ServiceSet> services = std::make_shared<supervisor::ServiceSet>(home);
  std::shared_ptr<shell::DriveHub> drive = std::make_shared<shell::DriveHub>();
  std::shared_ptr<shell::TunnelHub> tunnels = std::make_shared<shell::TunnelHub>();
  std::unique_ptr<BrainSupervisor> brain;
  std::optional<mail::HeldDatabases> databases;
  std::unique_ptr<web::LocalServer> web;  // Null when it could not start.
  std::shared_ptr<update::lan::LanBootstrap> lan;
  std::unique_ptr<os::Periodic> heap_release;
  std::unique_ptr<os::Periodic> code_release;
  std::optional<os::Listener> through_name;          // Where it was started through a link.
  os::ReadableWatch through_callers;                 // Lets go of what connects to that name.
  std::unique_ptr<os::Periodic> through_name_retry;  // While another process holds that name.
};

// A holder that no longer answers is on its way out, and is waited for.
Result<os::FileLock> claim_home(const Home& home) {
  for (const os::Deadline deadline = predecessor_patience;;) {
    auto claim = home::daemon_lock(home, claim_attempt);
    if (claim || claim.error().kind != ErrorKind::timed_out) return claim;
    if (ipc::is_running(home) || deadline.passed()) {
      return fail(with_context("another daemon holds this state home", os_error(EADDRINUSE)));
    }
  }
}

void bind_broker(Daemon& daemon) {
  auto bound = broker::Broker::bind(daemon.home);
  if (bound) {
    daemon.broker = *std::move(bound);
  } else {
    os::report("BROKER_BIND_FAIL: {}", bound.error());
  }
}

Result<> start_brain(Daemon& daemon) {
  SupervisorOptions options;
  const Result<Path>& executable = os::executable_path();
  options.updates = std::make_shared<CacheTrialEnv>(
      daemon.home, update::ReleaseCache::of_home(daemon.home.root()),
      executable ? *executable : Path());
  options.on_home_refused = [&daemon] { daemon.seed.stop(); };
  broker::Broker* const broker = daemon.broker.get();
  if (broker) {
    options.on_generation = [broker](std::uint64_t generation) {
      broker->coordinator().set_supervised_generation(generation);
    };
    options.old_gen_drained = [broker] { return !any_local_controller_wedged(broker->sessions()); };
  }
  daemon.brain = KIV_TRY(BrainSupervisor::start(daemon.home, std::move(options)));
  if (broker) broker->coordinator().on_restart_request([&] { daemon.brain->request_restart(); });
  return {};
}

// Every kind of request must be in the broker's table before it accepts.
Result<> serve_broker(const Daemon& daemon) {
  add_network_kinds(daemon.broker->kinds(), daemon.net);
  seals::add_seal_kinds(daemon.broker->kinds());
  engine_room::add_bring_up_kind(daemon.broker->kinds());
  adapter_swap::add_adapter_apply_kind(daemon.broker->kinds(), daemon.services.get());
  courier::add_send_kind(daemon.broker->kinds());
  daemon.broker->alarms().set_raise(
      [home = daemon.home](const std::string& subnet, const std::string& message) {
        return notify::raise_engine_room_alert(home, {.subnet = subnet, .body = message});
      });
  // An endpoint wakes when a person here takes its controls, and rests when they leave.
  const auto feeding = [&daemon](live::RestEvent event) {
    return [home = daemon.home, event](const std::string& endpoint) {
      if (const auto id = PerchName::parse(endpoint)) {
        std::ignore = live::daemon_rest_event(home, *id, event);
      }
    };
  };
  daemon.broker->on_control_change(feeding(live::RestEvent::wake), feeding(live::RestEvent::rest));
  KIV_TRY(daemon.broker->serve());
  return {};
}

// Once every socket is bound, so that a process that reads the tag finds each of them listening.
// Before the first process of ours that may call back: the brain, the services and the endpoints
// started with the daemon. Without it no other process finds this daemon, so it must not run on.
Result<> publish_socket_tag(const Daemon& daemon) {
  return with_context("cannot publish the sockets' tag", ipc::publish_tag(daemon.home));
}

// What watches the broker's sessions, and the endpoints that start with the daemon.
Result<> start_broker_helpers(Daemon& daemon) {
  const auto observer = os::start_detached("attach-observer", [&daemon] {
    broker::Broker& broker = *daemon.broker;
    shell::AttachmentObserver(daemon.home, [&broker] {
      return broker::attachment_snapshot(broker.sessions());
    }).run(broker.stamp_slots().attach_edge());
  });
  if (!observer) {
    os::report(
        "ATTACH_OBSERVER_UNSPAWNED: {} — linked shells will not receive attachment frames this "
        "daemon lifetime",
        observer.error());
  }
  KIV_TRY(os::start_detached("autostart", [&daemon] { replay_startup_endpoints(daemon.home); }));
  return {};
}

// Without its socket a hub is left out; the shells' other roads stay open.
void start_shell_hubs(const Daemon& daemon) {
  if (auto started = shell::start_drive_hub(daemon.home, daemon.drive); !started) {
    os::report("DRIVE_HUB_FAIL: {}", started.error());
  }
  // Before the hub answers, so that no shell bound before a restart is told it has no tunnel.
  shell::restore_shell_tunnels(daemon.home, *daemon.tunnels);
  if (auto started = shell::start_tunnel_hub(daemon.home, daemon.tunnels); !started) {
    os::report("TUNNEL_HUB_FAIL: {}", started.error());
  }
}

// Each command then finds the shared databases' logs already read, and the daemon's own uses of the
// databases find them open.
void hold_databases(Daemon& daemon) {
  home::keep_connections_open();
  os::MissingFiles::keep();
  auto held = mail::HeldDatabases::open(daemon.home);
  if (held) {
    daemon.databases.emplace(*std::move(held));
  } else {
    os::report("DATABASE_HOLD_FAIL: {}", held.error());
  }
}

void record_pid(const Daemon& daemon) {
  const Path through = ipc::daemon_through_path(daemon.home);
  if (daemon.through) {
    std::ignore = os::atomic_write(through, daemon.through->native());
  } else {
    std::ignore = os::remove_file_if_present(through);
  }
  std::ignore = os::atomic_write(ipc::daemon_pid_path(daemon.home), fmt::to_string(os::own_pid()));
}

// A command that looks connects to the name only to learn from the kernel which process holds it,
// and sends nothing: what connects is let go at once, on the process's waiting thread, so that
// nothing is left in the backlog.
void take_through_name(Daemon& daemon, const std::string& listener_name, os::Listener held) {
  const os::Listener& listener = daemon.through_name.emplace(std::move(held));
  auto watch = os::ReadableWatch::start(listener.fd(), [&listener]() -> os::Duration {
    const auto caller = listener.accept(0s);
    if (caller || caller.error().kind == ErrorKind::timed_out) return {};
    return through_accept_pause;
  });
  if (watch) {
    daemon.through_callers = *std::move(watch);
  } else {
    os::report(
        "DAEMON_THROUGH_NAME_WARN: cannot let go of what connects to {}: {} — once its backlog "
        "is full, a command through {} looks for this daemon among all holders of locks",
        listener_name, watch.error(), daemon.through->native());
  }
}

// Tells a command through the path that it was started through, once the path leads elsewhere, to
// look for it. A command that looks tries the name for a moment, and is waited out. A name that
// another process holds is tried again each second: one let go later would otherwise leave this
// daemon unfound by every command through the moved path.
void hold_through_name(Daemon& daemon) {
  if (!daemon.through) return;
  const std::string name = ipc::through_socket_name(*daemon.through);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto held = os::Listener::bind_abstract(name);
    if (held) {
      take_through_name(daemon, name, *std::move(held));
      return;
    }
    if (held.error().kind != ErrorKind::address_in_use) break;
    os::sleep_for(std::chrono::milliseconds(2));
  }
  os::report(
      "DAEMON_THROUGH_NAME_WARN: cannot hold {}, so a command through {} once it leads "
      "elsewhere may not find this daemon; it is tried again each second",
      name, daemon.through->native());
  auto retry = os::Periodic::start("through-name", std::chrono::seconds(1), [&daemon, name] {
    if (daemon.through_name) return;
    if (auto held = os::Listener::bind_abstract(name))
      take_through_name(daemon, name, *std::move(held));
  });
  if (retry) daemon.through_name_retry = *std::move(retry);
}

void serve_digests(const Home& home) {
  const auto started = digest::start_digest_hub(home);
  if (!started) os::report("DIGEST_HUB_FAIL: {} — no digests on this node", started.error());
}

// A step that cannot do its work says so and leaves its feature out. It fails only when the system
// refuses a thread or a descriptor.
Result<> start_up(Daemon& daemon) {
  KIV_TRY(os::on_termination([&daemon] { daemon.seed.stop(); }));
  daemon.heap_release = KIV_TRY(os::start_free_memory_release(heap_release_period));
  daemon.code_release = KIV_TRY(os::start_code_release(code_release_period));
  sweep_stale_git_locks(daemon.home);
  reset_attachments(daemon.home);
  hold_databases(daemon);
  // The access store, read for every message, is read again only once changed.
  os::kept_texts::keep();
  KIV_TRY(os::start_detached("perch-census", [&daemon] { report_perch_census(daemon.home); }));
  daemon.net = KIV_TRY(start_network(daemon.home));
  bind_broker(daemon);
  if (daemon.broker) KIV_TRY(serve_broker(daemon));
  daemon.lan = install_lan_bootstrap(daemon.home);
  daemon.web = start_web_serving(daemon.home, daemon.seed);
  start_shell_hubs(daemon);
  KIV_TRY(supervisor::open_service_control(daemon.services));
  serve_digests(daemon.home);
  KIV_TRY(publish_socket_tag(daemon));
  KIV_TRY(supervisor::boot_services(daemon.services));
  if (daemon.broker) KIV_TRY(start_broker_helpers(daemon));
  KIV_TRY(start_brain(daemon));
  record_pid(daemon);
  hold_through_name(daemon);
  return {};
}

// Also after a start-up that failed half-way. The node's rows are in its databases' own files once
// it has stopped, however it was stopped.
void shut_down(Daemon& daemon) {
  if (daemon.brain) daemon.brain->stop();
  daemon.web.reset();
  if (daemon.lan) daemon.lan->stop();
  daemon.services->stop_all();
  if (daemon.broker) {
    broker::respool_untyped_messages(*daemon.broker);
    broker::end_hosted_sessions(*daemon.broker);
  }
  if (daemon.net) daemon.net->close();
  ipc::withdraw_tag(daemon.home);
  daemon.databases.reset();
  home::close_databases_at_end(daemon.home);
  daemon.heap_release.reset();
  daemon.code_release.reset();
  daemon.through_name_retry.reset();
}

}  // namespace

Result<> run_daemon(const Home& home, std::optional<Path> through) {
  os::limit_heap_arenas(heap_arenas);
  os::allow_open_files();
  adapter::scrub_identity_env();
  ipc::log_stamp();  // The log's monotonic stamps count from here.
  os::FileLock claim = KIV_TRY(claim_home(home));
  // Names that nobody could have bound before us; after the claim, which asks any daemon that
  // holds the home whether it still answers.
  ipc::adopt_fresh_tag(home);
  // Bound first and served last: whoever asks meanwhile is answered once all is up.
  broker::SeedServer seed = KIV_TRY(broker::SeedServer::bind(ipc::seed_socket_name(home)));

  static Daemon& daemon = *new Daemon{home, std::move(through), std::move(claim), std::move(seed)};
  Result<> outcome = start_up(daemon);
  // The start-up's deep calls ran on this thread, which from now on only accepts.
  os::release_stack_below();
  if (outcome) outcome = daemon.seed.serve();
  shut_down(daemon);
  return outcome;
}

}  // namespace kiv::daemon
