// The memory of this process.
#pragma once

#include "base/os/clock.h"
#include "base/text/result.h"

namespace kiv::os {

// Gives the system back the free pages that the allocator would keep after a burst. It can take
// milliseconds, during which other threads' allocations may wait.
void release_free_memory();

// Has the allocator keep at most this many arenas, however many threads allocate. For a process of
// many threads that mostly sleep: each arena holds pages of its own.
void limit_heap_arenas(int arenas);

// Unmaps the executable's pages that are never written: its code and constants. They stay in the
// page cache and come back one by one as they are run again, so that a process which starts much
// and then idles maps only what it still runs.
void release_image_pages();
// The same on a thread of its own, every period, for a process that lives long.
Result<> keep_image_released(Duration period);

}  // namespace kiv::os
