// Bringing the engine room up: a code of its home subnet, judged by the broker's gate, starts the
// room's harness in a session of its own, and the one who asked gets a ticket to attach with.
#pragma once

#include "service/broker/kind_table.h"

namespace kiv::engine_room {

// Answers "bring-up" with one BroughtUpReply. It may wait up to thirty seconds for the session.
void add_bring_up_kind(broker::KindTable& kinds);

}  // namespace kiv::engine_room
