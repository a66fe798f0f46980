// The count, for the whole process, of controllers that were dropped because they stopped reading.
#pragma once

#include <cstdint>
#include <string_view>

#include "link/ipc/control_messages.h"

namespace kiv::broker {

// Counts one, and logs it.
void note_stall_evict(std::uint64_t session_id, std::uint64_t conn_id, std::string_view why);

ipc::StallEvictsReply stall_evicts();

}  // namespace kiv::broker
