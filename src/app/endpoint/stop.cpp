/*
 * Tells whether an endpoint is running and takes it down. Three sources are consulted: the perch
 * on disk, the address registry and the broker's sessions. stop_endpoint_core ends the session
 * first and calls stamp_down only when the teardown is not left unconfirmed.
 */
#include "app/endpoint/stop.h"

#include <tuple>

#include "app/endpoint/defaults.h"
#include "base/os/file.h"
#include "core/home/address_registry.h"
#include "core/home/info_updates.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/peer/advertise_now.h"
#include "service/hosting/session_probe.h"

namespace kiv::endpoint {

bool is_hosted(const Home& home, const PerchName& id) {
  auto probe = hosting::SessionProbe::connect(home);
  // With no connection to the broker the answer is no, the same as for an endpoint that it does
  // not list.
  return probe && probe->session_for(id);
}

bool is_running(const Home& home, const PerchName& id) {
  const home::Perch perch(home, id);
  const bool is_alive = os::exists(perch.info_file()) && home::is_perch_alive(perch);
  return is_alive || is_hosted(home, id);
}

// Answers true only if an address was found and its removal succeeded. The advertisement is asked
// for last, so that it can carry the state just written. Failures of the last two steps are not
// reported.
bool stamp_down(const Home& home, const PerchName& id, std::optional<std::string_view> session_id) {
  const bool unregistered = home::lookup_address(home, id) && home::unregister_address(home, id);
  std::ignore = home::terminal_normalize(home::Perch(home, id), session_id);
  std::ignore = peer::request_advertise_now(home);
  return unregistered;
}

StopOutcome stop_endpoint_core(const Home& home, const PerchName& id) {
  using enum StopOutcome::Kind;
  // Any one trace is enough to go on, so a session or an address left behind without a perch can
  // still be cleared.
  if (!endpoint_exists(home, id) && !home::lookup_address(home, id) && !is_hosted(home, id)) {
    return {.kind = no_such_endpoint};
  }
  const bool ready_removed = os::remove_file(home::Perch(home, id).ready_file()).has_value();
  const hosting::TeardownVerdict teardown = hosting::teardown_hosted_session(home, id);
  // The address must stay while the session may still be there. The ready file is already gone by
  // now, which the outcome reports.
  if (teardown.kind == hosting::TeardownVerdict::Kind::unconfirmed) {
    return {.kind = survived, .root_pid = teardown.pid, .ready_removed = ready_removed};
  }
  // stamp_down runs while the outcome is being built. It gets no session id, so the record is
  // stamped whichever session it names.
  return {.kind = stopped,
          .root_pid = teardown.pid,
          .ready_removed = ready_removed,
          .address_unregistered = stamp_down(home, id, std::nullopt)};
}

}  // namespace kiv::endpoint
