#include "app/endpoint/launch.h"

#include <tuple>
#include <variant>

#include "base/os/process_identity.h"
#include "core/home/info_updates.h"
#include "core/home/perch.h"
#include "core/peer/advertise_now.h"
#include "link/ipc/socket_names.h"
#include "service/hosting/session_probe.h"

namespace kiv::endpoint {
namespace {

constexpr std::chrono::milliseconds session_poll{150};

Result<std::optional<ipc::Spawned>> spawn(const Home& home, const hosting::HarnessLaunch& launch) {
  const std::string socket = ipc::broker_socket_name(home);
  if (launch.resume) {
    return KIV_TRY(
        hosting::launch_harness_brokered_in(socket, launch, hosting::LaunchPhases::quiet));
  }
  const auto answer = KIV_TRY(hosting::launch_harness_brokered_fresh_in(socket, launch));
  const auto* spawned = std::get_if<ipc::Spawned>(&answer);
  return spawned ? std::optional(*spawned) : std::nullopt;
}

// A bind keeps the rest state that it finds, which after a stop is "suspended".
void end_rest(const Home& home, const home::Perch& perch) {
  std::ignore = home::mutate_info(perch, [](home::InfoJson& info) {
    if (!info.rest.state || info.status == home::Status::offline) return;
    info.rest.state = home::RestState::active;
    info.rest.dormant_since_ms.reset();
  });
  std::ignore = peer::request_advertise_now(home);
}

// Whether the program launched for a session, `pid`, has ended.
// A zombie has ended: the broker leaves its program unreaped until the session is destroyed.
bool launched_program_ended(std::optional<os::Pid> pid) {
  return pid && !os::is_process_alive(*pid);
}

}  // namespace

Result<std::optional<ipc::Spawned>> launch_session(const Home& home,
                                                   const hosting::HarnessLaunch& launch) {
  const home::Perch perch(home, launch.endpoint);
  const auto stamped = home::resume_unbound_stamp(perch).value_or(std::nullopt);
  auto spawned = spawn(home, launch);
  if (spawned && *spawned) {
    end_rest(home, perch);
  } else if (stamped) {
    std::ignore = home::rollback_unbound_stamp(perch, *stamped);
  }
  return spawned;
}

SessionWait await_endpoint_session(const Home& home, const PerchName& id,
                                   std::optional<os::Pid> pid) {
  auto probe = hosting::SessionProbe::connect(home);
  if (!probe) return SessionWait::timed_out;
  for (const os::Deadline deadline(session_wait); !deadline.passed(); os::sleep_for(session_poll)) {
    // A program that has ended is not attached to, though its session may be listed a moment more.
    if (launched_program_ended(pid)) return SessionWait::ended;
    if (probe->session_for(id)) return SessionWait::attachable;
  }
  return SessionWait::timed_out;
}

LaunchedAttach judge_launched_attach(const Result<void, ErrorOf<attach::AttachFail>>& attached,
                                     std::optional<os::Pid> pid) {
  if (attached) return LaunchedAttach::attached;
  const bool unseated = attached.error().kind == attach::AttachFail::nothing_to_attach;
  return unseated && launched_program_ended(pid) ? LaunchedAttach::program_ended
                                                 : LaunchedAttach::attach_failed;
}

}  // namespace kiv::endpoint
