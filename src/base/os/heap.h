// The memory of this process.
#pragma once

#include <memory>

#include "base/os/clock.h"
#include "base/os/periodic.h"
#include "base/text/result.h"

namespace kiv::os {

// Gives the system back the free pages that the allocator would keep after a burst. It can take
// milliseconds, during which other threads' allocations may wait.
void release_free_memory();

// Has the allocator keep at most this many arenas, however many threads allocate. For a process
// whose threads mostly sleep: each arena holds pages of its own, which a thread that allocates
// little leaves mostly free. Set it before the process starts its threads.
void limit_heap_arenas(int arenas);

// Where this process started with the allocator's own settings, starts it again, in place, with
// each thread's cache kept to the smallest blocks, and returns only where it could not: the library
// reads them only as a process starts. A thread keeps blocks that it freed, up to seven of every
// size to a kibibyte, for its next allocations, and one that sleeps keeps them all the while: for
// the daemon and its brain, whose threads mostly sleep, a tenth of their heap. The environment that
// the process then has, and hands to what it starts, is the one that it was given. Only while the
// process has one thread. A process that gave up root as it started keeps the library's settings:
// the kernel keeps its account's debuggers from it, which a new start would undo; so does one run
// under valgrind, whose allocator they do not touch. A debugger or a tracer that follows an exec
// sees the new start as the same process running its executable again.
void start_with_small_thread_caches();

// Releases free memory every period, on a thread of its own, until it is destroyed. The allocator
// gives pages back by itself only from the top of a heap: a process that lives long, and frees
// what it allocated in bursts among what it keeps, would otherwise hold the free pages in between,
// and hold more of them as the bursts land in other places.
Result<std::unique_ptr<Periodic>> start_free_memory_release(Duration period);

}  // namespace kiv::os
