// The engine room's session is never watched, and is controlled only from its own node by someone
// who has just shown a code.
#pragma once

#include <optional>
#include <string>

#include "link/ipc/session_messages.h"
#include "service/broker/alarms.h"
#include "service/broker/bring_ups.h"
#include "service/broker/seats.h"

namespace kiv::broker {

struct SeatRefusal {
  std::string decision;  // For the log.
  std::string text;      // For the client.
};

// Why no code could let this request in, if that is so.
std::optional<SeatRefusal> engine_room_lock(const Home& home, const ipc::SubscribeReq& request);

// An admit ticket is a code with this in front.
inline constexpr std::string_view ticket_prefix = "admit:";
bool is_ticket(const std::optional<std::string>& code);

// For a client that does not hold the controls yet. `ticket` is what its code redeemed; a code that
// is no ticket is judged as a bring-up's, by the same gate and ledger.
Result<Admission, SeatRefusal> admit_to_engine_room(const Home& home, const Alarms& alarms,
                                                    const std::optional<std::string>& code,
                                                    std::optional<Admission> ticket);

// For one that was admitted and has taken them: empowers the session if an admin's code let it in,
// spools the session's briefing, and has it shown. Gives the note for the reply.
std::optional<std::string> open_engine_room(const Home& home, Seats::Turn& turn,
                                            const Admission& admission);

}  // namespace kiv::broker
