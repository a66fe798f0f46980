// Buffers for bulk data, used again and again. Were each freed, the allocator would give its pages
// back and fault them in anew for every window of data, which halves a stream's speed.
#pragma once

#include <string>

namespace kiv::transport {

// Empty, with room for max_chunk bytes.
std::string spare_chunk();
// Takes any string. The process keeps a few that have such room.
void recycle_chunk(std::string chunk);

}  // namespace kiv::transport
