#include "service/harness/startup.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/utf8.h"
#include "core/home/info_updates.h"
#include "core/home/perch.h"
#include "core/home/resume_custody.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/seed_client.h"
#include "link/ipc/socket_names.h"

namespace kiv::harness {
namespace {

std::optional<std::string> working_directory() {
  const auto directory = os::current_directory();
  if (!directory) return std::nullopt;
  return text::utf8_lossy(directory->native());
}

home::Seed seed_of(os::Pid harness, std::string session_id) {
  home::Seed seed{.parent_pid = harness,
                  .session_id = std::move(session_id),
                  .cwd = working_directory(),
                  .created = std::to_string(os::now_secs())};
  if (seed.cwd) std::ranges::replace(*seed.cwd, '\\', '/');
  return seed;
}

Result<> need_daemon(const Home& home) {
  return with_context("daemon unavailable", ipc::ensure_running(home));
}

Result<Binding, BindError> binding_of(const home::Seed& seed, const ListenRequest& request) {
  if (seed.session_id.empty()) {
    return fail(BindFailure::empty_session, "EMPTY_SESSION: seed carried no session id");
  }
  if (!os::is_process_alive(seed.parent_pid)) {
    return fail(BindFailure::stale_seed, "STALE_SEED:{} (anchor process is dead)", seed.parent_pid);
  }
  return Binding{.session_id = seed.session_id,
                 .parent_pid = seed.parent_pid,
                 .adapter = request.adapter,
                 .subnet = request.subnet,
                 .cwd = seed.cwd};
}

Result<std::string, BindError> bind_without_seed(const Home& home, const EndpointId& id,
                                                 const ListenRequest& request) {
  if (!request.session_id || request.session_id->empty()) {
    return fail(BindFailure::no_seed, "NO_SEED:{} (no seed for this parent pid)", request.anchor);
  }
  const Binding binding =
      KIV_TRY(binding_of(seed_of(request.anchor, *request.session_id), request));
  auto token = establish_perch(home, id, binding);
  if (token) os::report("SID_BIND:{}: no live seed — bound from --session-id", id);
  return token;
}

void stamp_online(const EndpointId& id, const home::Perch& perch) {
  if (const auto stamped = home::set_status(perch, home::Status::online); !stamped) {
    os::report("LIVE_ONLINE_FAIL:{}: {}", id, stamped.error());
  }
}

}  // namespace

Result<> plant_seed(const Home& home, os::Pid harness, std::string session_id) {
  KIV_TRY(need_daemon(home));
  auto put = ipc::put_seed(ipc::seed_socket_name(home), seed_of(harness, std::move(session_id)));
  if (put || put.error().kind != ErrorKind::unexpected_eof) return put;
  return fail(
      "the daemon did not acknowledge the seed (a stale pre-0.9.0 broker cannot read the new seed "
      "format) — run `kiv daemon stop`, then retry (the broker restarts on the next `kiv api` "
      "call)");
}

Result<std::string, BindError> bind_listener(const Home& home, const EndpointId& id,
                                             const ListenRequest& request) {
  KIV_TRY(or_bind_io(need_daemon(home)));
  const std::string socket = ipc::seed_socket_name(home);
  const auto seed = KIV_TRY(or_bind_io(ipc::take_seed(socket, request.anchor)));
  if (!seed) return bind_without_seed(home, id, request);

  const Binding binding = KIV_TRY(binding_of(*seed, request));
  auto token = establish_perch(home, id, binding);
  if (token) return token;
  if (const auto restored = ipc::put_seed(socket, *seed); !restored) {
    os::report("SEED_RESTORE_FAIL:{}: {}", request.anchor, restored.error());
  }
  return token;
}

Result<std::string, BindError> bind_spawned(const Home& home, const EndpointId& id,
                                            const SpawnedSession& session) {
  const os::Pid parent = os::parent_pid();
  const bool is_agent = session.endpoint_type == protocol::EndpointType::Kind::live_agent;
  return establish_perch(home, id,
                         {.session_id = session.session_id,
                          .parent_pid = parent != 0 ? parent : os::own_pid(),
                          .adapter = session.adapter,
                          .subnet = session.subnet,
                          .endpoint_type = session.endpoint_type,
                          .caller = is_agent ? BindCaller::agent_bind : BindCaller::open_bind,
                          .cwd = working_directory()});
}

void bring_listener_online(const Home& home, const EndpointId& id) {
  const home::Perch perch(home, id);
  if (const auto info = home::read_info(perch);
      info && info->type == protocol::EndpointType::Kind::live_agent) {
    stamp_online(id, perch);
  } else {
    os::report(
        "LISTEN_ONLINE_REFUSED:{}: live-capable manifest but persisted state is not live_agent — "
        "no online stamp",
        id);
  }
}

void bring_spawned_online(const Home& home, const EndpointId& id) {
  const home::Perch perch(home, id);
  std::ignore = home::resume_custody::clear(perch);
  if (const auto info = home::read_info(perch); info && info->is_controllable()) {
    stamp_online(id, perch);
  } else {
    os::report(
        "BIND_ONLINE_REFUSED:{}: bind is not broker-PTY-controllable (persisted controllable != "
        "Some(true)) — no online stamp",
        id);
  }
}

}  // namespace kiv::harness
