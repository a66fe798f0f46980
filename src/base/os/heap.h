// The memory of this process.
#pragma once

namespace kiv::os {

// Gives the system back the free pages that the allocator would keep after a burst. It can take
// milliseconds, during which other threads' allocations may wait.
void release_free_memory();

// Has the allocator keep at most this many arenas, however many threads allocate. For a process of
// many threads that mostly sleep: each arena holds pages of its own.
void limit_heap_arenas(int arenas);

}  // namespace kiv::os
