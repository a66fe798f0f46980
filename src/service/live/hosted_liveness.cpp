#include "service/live/hosted_liveness.h"

#include <tuple>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "core/home/address_registry.h"
#include "core/home/info_updates.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/home/resume_custody.h"
#include "core/peer/advertise_now.h"
#include "core/protocol/endpoint_type.h"

namespace kiv::live {
namespace {

// One endpoint's turn. Every decision rests on the record as it was read at the start, and those
// that give a bool say whether they took the endpoint offline.
struct Claims {
  const Home& home;
  const PerchName& id;
  const home::Perch& perch;
  const home::InfoJson& info;
  const HasSessionNow& has_session_now;

  bool reconcile(bool has_session) const {
    if (!has_session) reap_control();
    const bool online = info.status == home::Status::online;
    const bool controllable = info.is_controllable();
    if (!is_live_agent(info) && !controllable) return online && heal_hybrid();
    // No harness of a new endpoint has been lost: taken offline, it would rest, and its first
    // start would read as a wake.
    if (home::awaits_first_session(info)) return false;
    if (info.status == home::Status::unbound || (online && controllable)) {
      return !has_session && settle_lost_harness();
    }
    return online && converge_relay();
  }

  void reap_control() const {
    if (info.seats == home::Seats{}) return;
    std::ignore = home::mutate_info(perch, [](home::InfoJson& record) { record.seats = {}; });
    os::report(
        "CONTROL_REAP_NO_SESSION:{}: cleared stale controlled/driven_by/viewer_count (no broker "
        "session)",
        id);
  }

  bool heal_hybrid() const {
    const auto pid = info.numeric_pid();
    if (info.hosting.control != home::Control::not_by_broker || !pid || os::is_process_alive(*pid))
      return false;
    std::ignore = home::terminal_normalize(perch, info.session_id);
    os::report("HYBRID_SELFHEAL_OFFLINE:{}: non-live-agent row was online with a dead pid", id);
    return true;
  }

  bool settle_lost_harness() const {
    if (home::resume_custody::resume_in_flight(perch)) {
      os::report("LIVENESS_RECONCILE_DEFER:{}: no broker session but a resume is in flight", id);
      return false;
    }
    if (home::resolve_address(home, id)) {
      std::ignore = home::mutate_info(
          perch, [](home::InfoJson& record) { record.hosting.control = home::Control::unclaimed; });
      os::report(
          "HOSTING_AUTHORITY_DEMOTED:{}: no broker session, but a relay holds the endpoint — "
          "demoted to no-claim instead of offlined",
          id);
      return false;
    }
    if (has_session_now(id)) {
      os::report("LIVENESS_RECONCILE_DEFER:{}: no broker session when the pass began, but one now",
                 id);
      return false;
    }
    // A program that bound since the record was read has stamped a session of its own on it, which
    // nothing shows dead. A record that cannot be written now is left to the next pass.
    if (!home::terminal_normalize(perch, info.session_id).value_or(false)) return false;
    std::ignore = home::resume_custody::clear(perch);
    if (info.seats.driven_by) {
      os::report("DRIVEN_BY_SELFHEAL_OFFLINE:{}: cleared stale driven_by (no session)", id);
    }
    os::report("LIVENESS_RECONCILE_OFFLINE:{}: no live broker session (dead harness)", id);
    return true;
  }

  bool converge_relay() const {
    const auto pid = info.numeric_pid();
    if (info.pid_role != home::PidRole::relay || !pid ||
        home::relay_liveness(pid, info.pid_started_at) != home::RelayLiveness::dead) {
      return false;
    }
    const auto converged = home::converge_dead_relay(perch, info.session_id, *pid);
    if (!converged) os::report("RELAY_DEATH_CONVERGE_FAIL:{}: {}", id, converged.error());
    if (!converged.value_or(false)) return false;
    std::ignore = os::remove_file(perch.ready_file());
    std::ignore = home::unregister_address(home, id);
    std::ignore = peer::request_advertise_now(home);
    os::report(
        "RELAY_DEATH_CONVERGED:{}: relay pid {} is provably gone — cleared ready marker, address "
        "and online stamp",
        id, *pid);
    return true;
  }
};

}  // namespace

bool is_live_agent(const home::InfoJson& info) {
  return info.type == protocol::EndpointType::Kind::live_agent;
}

std::vector<PerchName> reconcile_hosted_liveness(const Home& home, const Census& census,
                                                 const HasSessionNow& has_session_now) {
  std::vector<PerchName> offlined;
  for (const PerchName& id : home::list_self_perch_ids(home)) {
    const home::Perch perch(home, id);
    const auto info = home::read_info(perch);
    if (info &&
        Claims{home, id, perch, *info, has_session_now}.reconcile(census.contains(id.str()))) {
      offlined.push_back(id);
    }
  }
  return offlined;
}

}  // namespace kiv::live
