// The memory of this process.
#pragma once

namespace kiv::os {

// Gives the system back the free pages that the allocator would keep after a burst. It can take
// milliseconds, during which other threads' allocations may wait.
void release_free_memory();

}  // namespace kiv::os
