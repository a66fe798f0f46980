#include "base/os/heap.h"

#include <malloc.h>

namespace kiv::os {

void release_free_memory() { ::malloc_trim(0); }

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

}  // namespace kiv::os
