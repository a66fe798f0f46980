// The memory of this process.
#pragma once

namespace kiv::os {

// Gives the system back the free pages that the allocator would keep after a burst. It can take
// milliseconds, during which other threads' allocations may wait.
void release_free_memory();

// Has the allocator keep at most this many arenas, however many threads allocate. For a process
// whose threads mostly sleep: each arena holds pages of its own, which a thread that allocates
// little leaves mostly free. Set it before the process starts its threads.
void limit_heap_arenas(int arenas);

}  // namespace kiv::os
