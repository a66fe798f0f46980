// Binary messages on a stream, for pairings and membership proofs: each is a 32-bit big-endian
// length and then 1 to max_frame_size bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "link/transport/stream.h"

namespace kiv::pairing {

// The size is left for the reader to judge.
Result<> write_frame(const transport::SendHalf& send, std::string_view body, os::Deadline deadline);

// Fails with invalid_data for a length out of range, and leaves that body unread.
Result<std::string> read_frame(const transport::RecvHalf& recv, os::Deadline deadline);

// The length alone, for a reader with limits of its own.
Result<std::size_t> read_length(const transport::RecvHalf& recv, os::Deadline deadline);

}  // namespace kiv::pairing
