// What follows once an endpoint's record names a session, be it by a bind or at a boundary.
#pragma once

#include "core/home/home.h"
#include "core/home/info.h"
#include "core/home/sessions_log.h"

namespace kiv::harness {

// Logs the record's session, publishes the trigger as an I/O event, and has the project index look
// at the endpoint again. A session that is reported twice makes one entry and one event.
void note_session_start(const Home& home, const PerchName& id, const home::InfoJson& info,
                        home::SessionTrigger trigger);

}  // namespace kiv::harness
