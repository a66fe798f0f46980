/*
 * Moves an endpoint's record to a new session id and then notes the change. The rewrite comes
 * first and is the one step that can fail the call; the results of the later steps are dropped or
 * handed back in the Boundary. The rewrite also yields the former record, from which the later
 * steps learn which session was left.
 */
#include "service/harness/boundary.h"

#include <tuple>

#include "core/home/info_updates.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/home/psyche_custody.h"
#include "service/harness/session_start.h"
#include "service/harness/turn_state.h"

namespace kiv::harness {
namespace {

// Gives the record as it was.
Result<home::InfoJson> rebind(const Home& home, const PerchName& id, const std::string& session) {
  // Asked before the write, so a refused id leaves the record as it was.
  if (const auto psyche = home::custody_squatter(home, session)) {
    return fail(
        "PSYCHE_CUSTODY_SQUAT:{} boundary rotate refused — --to-session-id is psyche {}'s own "
        "custody sid",
        id, *psyche);
  }
  // The copy is taken inside the update, so it is the very record that the new id replaces. A
  // separate read beforehand could miss a write in between.
  auto before = home::mutate_info(home::Perch(home, id), [&](home::InfoJson& info) {
    home::InfoJson old = info;
    info.session_id = session;
    return old;
  });
  if (before) return before;
  if (before.error().kind == ErrorKind::not_found) {
    return fail("NO_ENDPOINT:{} has no perch to rebind", id);
  }
  return fail("BOUNDARY_FAIL:{}: {}", id, before.error());
}

}  // namespace

Result<Boundary> cross_boundary(const Home& home, const PerchName& id, home::SessionTrigger trigger,
                                const std::string& to_session) {
  const home::InfoJson before = KIV_TRY(rebind(home, id, to_session));
  Boundary boundary{.previous_session = before.session_id};
  if (id.str() == protocol::engine_room_id) {
    boundary.empowerment =
        trust::carry_session(home, SessionKey::of(before.session_id), SessionKey::of(to_session));
  }

  const home::Perch perch(home, id);
  std::ignore = os::write_file(perch.ready_file(), "");
  std::ignore = home::set_status(perch, home::Status::online);
  // Built from the former record and not read again, so the status set just above is not in it.
  home::InfoJson after = before;
  after.session_id = to_session;
  note_session_start(home, id, after, trigger);
  // A first session, or a move from s1 to s1, leaves nothing behind to echo.
  if (!before.session_id.empty() && before.session_id != to_session) {
    home::record_boundary_echo(perch, before.session_id);
    std::ignore = arm_edge_echo(home, id);
  }
  return boundary;
}

}  // namespace kiv::harness
