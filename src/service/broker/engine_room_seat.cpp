/*
 * Guards the engine room's controls and prepares the session for whoever takes them. A request
 * first meets the lock, which no code opens, then admission by a redeemed ticket or by a code that
 * the gate judges. Once the controls are taken, opening the room empowers the session for an
 * admin, then spools the briefing and starts a thread to show it. Failures in that last stage are
 * logged and do not undo the admission.
 */
#include "service/broker/engine_room_seat.h"

#include "base/os/output.h"
#include "base/os/thread.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/trust/briefing.h"
#include "core/trust/empowerments.h"
#include "core/trust/engine_room.h"
#include "core/trust/gate.h"
#include "service/broker/engine_room_gate.h"

namespace kiv::broker {
namespace {

constexpr std::string_view posture_hint =
    "read the grid with `kiv endpoint access` before changing anything";

// A request without `by` counts as local and passes the second test, as does one whose `by` equals
// this node's own hex.
std::optional<std::string_view> why_locked(const Home& home, const ipc::SubscribeReq& request) {
  if (request.intent == peer::AttachIntent::viewer) {
    return "the engine room has no viewport — it is never watched, at any origin";
  }
  if (request.by && trust::local_node_hex(home) != *request.by) {
    return "the engine room takes its controls from its own node only";
  }
  return std::nullopt;
}

// Gives the subnet that the session is now empowered for.
std::optional<std::string> empower(const Home& home, const Admission& admission) {
  // A member holds the controls without any grant, so the briefing and the reply then speak of
  // none.
  if (admission.role != AdmittedAs::admin) return std::nullopt;
  // A redeemed ticket may carry the harness session's id. An admission by code does not, and falls
  // back on the id recorded for the room; if that is missing too, the empty string ends in no
  // grant below.
  const std::string session = admission.harness_session_id
                                  ? *admission.harness_session_id
                                  : trust::engine_room_session_id(home).value_or("");
  const auto room = trust::EngineRoom::load(home);
  if (!room || room->home_subnet.empty() || session.empty()) return std::nullopt;

  const std::string& subnet = room->home_subnet;
  if (const auto granted = trust::grant_session(home, SessionKey::of(session), subnet); !granted) {
    os::report(
        "ENGINE_ROOM_ADMIN_BRINGUP_EMPOWER_FAILED:{0}: {1} — the seat is admitted and NOT "
        "empowered; `kiv api empower {0} engine-room --admin-code <CODE>` still works.",
        subnet, granted.error());
    // None here keeps the briefing and the reply from claiming a grant that was not made, while
    // the seat stays admitted.
    return std::nullopt;
  }
  os::report("ENGINE_ROOM_ADMIN_BRINGUP_EMPOWERED:{} session={}", subnet, session);
  return subnet;
}

// Must run before the new briefing is spooled, since it drops undelivered rows by their sender and
// would take the new one with them. A failure is only logged, and the new briefing is still
// written.
void sweep_stale_briefings(const home::Perch& perch) {
  const auto dropped = home::drop_undelivered_from(perch, trust::briefing_sender);
  if (!dropped) {
    os::report(
        "ENGINE_ROOM_BRIEFING_SWEEP_FAILED:{}: {} — this session may open beside briefings written "
        "for sessions that have ended; the OLDEST is delivered FIRST, so treat any posture "
        "statement above this session's own as history and {}",
        trust::engine_room_id, dropped.error(), posture_hint);
  } else if (*dropped != 0) {
    os::report(
        "ENGINE_ROOM_BRIEFING_SWEPT:{}: dropped {} undelivered briefing(s) written for sessions "
        "that are gone — a posture statement is true of its own session and of nothing else, and "
        "this session's own briefing follows",
        trust::engine_room_id, *dropped);
  }
}

void brief(const Home& home, const std::optional<std::string>& empowered_for) {
  const home::Perch perch = trust::engine_room_perch(home);
  sweep_stale_briefings(perch);
  const auto facts = trust::bringup_briefing(home, trust::ControllerState::online, empowered_for);
  if (const auto spooled = trust::spool_briefing_at(perch, facts); !spooled) {
    os::report(
        "ENGINE_ROOM_BRIEFING_UNSPOOLED: {} — this session opens WITHOUT its posture briefing; {}",
        spooled.error(), posture_hint);
  }
}

// Unless nothing waits to be shown: a later attach to a session already briefed.
bool has_briefing_waiting(const Home& home) {
  // A spool that cannot be counted is taken to hold something: a needless try costs little, while
  // a skipped one would leave a briefing unshown.
  return home::pending_count_non_deferred(trust::engine_room_perch(home)).value_or(1) != 0;
}

void present_briefing(const Home& home) {
  // Showing it may poll for ten seconds, which would hold up the attach and its caller's turn. The
  // thread takes its own copy of `home`, as it can outlive this call.
  const auto started =
      os::start_detached("er-briefing", [home] { present_engine_room_briefing(home); });
  if (!started) {
    os::report(
        "ENGINE_ROOM_BRIEFING_UNPRESENTED:{}: {} — this session opens WITHOUT its posture "
        "briefing. The row is RETAINED and pending, so it is still delivered at the "
        "session's first idle; {}",
        trust::engine_room_id, started.error(), posture_hint);
  }
}

}  // namespace

// Looks at intent and origin only and leaves the code unread, so a refusal here touches no attempt
// ledger.
std::optional<SeatRefusal> engine_room_lock(const Home& home, const ipc::SubscribeReq& request) {
  const std::optional<std::string_view> text = why_locked(home, request);
  if (!text) return std::nullopt;
  os::report("ENGINE_ROOM_LOCKED: session={} refused intent={} from={} — {}", request.session_id,
             peer::intent_name(request.intent), request.by.value_or("local"), *text);
  return SeatRefusal{"engine-room-locked", std::string(*text)};
}

// Looks at the prefix alone: whether the ticket is good shows only in what it redeemed.
bool is_ticket(const std::optional<std::string>& code) {
  return code && code->starts_with(ticket_prefix);
}

Result<Admission, SeatRefusal> admit_to_engine_room(const Home& home, const Alarms& alarms,
                                                    const std::optional<std::string>& code,
                                                    std::optional<Admission> ticket) {
  // A redeemed ticket brings its own role and session id, and is not judged or counted again.
  if (ticket) return *std::move(ticket);
  // A ticket that redeemed nothing stops here. Passed on to the gate, it would be counted as a
  // wrong code and lengthen the wait for the next real one.
  if (is_ticket(code)) {
    return fail(SeatRefusal{
        "engine-room-admit-unredeemed",
        "that bring-up ticket does not admit this attach — bring the engine room up again with "
        "`kiv rc engine-room`, which will ask for a member or admin code."});
  }
  const AdmittedAs role = KIV_TRY(evaluate_bringup(home, alarms, code));
  return Admission{.role = role};
}

std::optional<std::string> open_engine_room(const Home& home, Seats::Turn& turn,
                                            const Admission& admission) {
  // Comes before the briefing, which states whether the session is empowered and for which subnet.
  const std::optional<std::string> empowered_for = empower(home, admission);
  // The one whose claim succeeds replaces old briefings with a new one. A later attach writes
  // none, and only has a waiting one shown again.
  if (turn.claim_briefing()) {
    brief(home, empowered_for);
    present_briefing(home);
  } else if (has_briefing_waiting(home)) {
    present_briefing(home);
  }

  // The note has four forms: an admin's ticket with a session id gives both sentences, a member's
  // only the first, an admin's code only the grant line, and a member's code no note.
  std::optional<std::string> grant_line;
  if (empowered_for) grant_line = trust::admin_bringup_grant_line(*empowered_for);
  if (!admission.harness_session_id) return grant_line;
  return grant_line ? "taking its controls. " + *grant_line : "taking its controls.";
}

}  // namespace kiv::broker
