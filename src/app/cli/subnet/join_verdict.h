#pragma once

#include <string>
#include <string_view>

#include "link/ipc/pairing_messages.h"

namespace kiv::cli::subnet {

// Why the join was turned down, and what to do about it. There is no line feed at the end.
std::string render_join_failure(std::string_view subnet, const ipc::PairJoinReply& reply);

}  // namespace kiv::cli::subnet
