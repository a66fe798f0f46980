// Forks an endpoint of this node: a new id with a one-time copy of the source's context. It is the
// same for the node's own user and for a peer, whom the caller must have passed through the gate.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/home/home.h"
#include "core/peer/fork.h"

namespace kiv::remote {

enum class ForkFailure { no_source, taken, no_subnet, invalid, failed };
using ForkResult = Result<void, ErrorOf<ForkFailure>>;

// All unchecked.
struct ForkRequest {
  std::string_view source;
  std::string_view new_id;
  std::string_view subnet;  // The fork's anchor.
};

// The fork is not running. A failure leaves nothing in the way of another try.
ForkResult fork_local(const Home& home, const ForkRequest& request, std::uint64_t now_secs);

// What a peer that asked for the fork is told.
peer::ForkReply fork_reply(const ForkResult& result);

}  // namespace kiv::remote
