// The engine room's one gate: a bring-up, or an attach to its session, must show a current
// member or admin code of the room's home subnet. Wrong codes are counted in a ledger of their own,
// which shuts the gate for longer after each, and repeated they raise an alarm.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/trust/gate_ledger.h"
#include "link/ipc/session_messages.h"
#include "service/broker/alarms.h"
#include "service/broker/bring_ups.h"
#include "service/broker/client.h"
#include "service/broker/engine_room_seat.h"

namespace kiv::broker {

// Which of the subnet's codes this is, in the window of the ceremony clock. None for a subnet that
// this node does not hold, and for a seed that it lacks.
std::optional<AdmittedAs> subnet_code_kind(const Home& home, std::string_view subnet,
                                           std::string_view code);

struct CodeJudgement {
  trust::AttemptClass verdict;
  std::optional<AdmittedAs> kind;  // Of a code that matched.
};

// Judges the code against the subnet's, and counts it in the gate's ledger under its lock. When
// this fails the gate must refuse.
Result<CodeJudgement> judge_subnet_code(const Home& home, trust::CodeGate gate,
                                        std::string_view subnet, std::string_view code);

// The refusal's decision is one of the engine-room-* codes. Each refusal is also written as an
// ENGINE_ROOM_BRINGUP_REFUSED line.
Result<AdmittedAs, SeatRefusal> evaluate_bringup(const Home& home, const Alarms& alarms,
                                                 const std::optional<std::string>& code);

// On a thread of its own: drives the engine room's briefing into its session once the session
// can take it, for up to ten seconds.
void present_engine_room_briefing(const Home& home);

}  // namespace kiv::broker
