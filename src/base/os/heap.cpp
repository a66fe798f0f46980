#include "base/os/heap.h"

#include <malloc.h>

#include "base/os/thread.h"

namespace kiv::os {

void release_free_memory() { ::malloc_trim(0); }

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

Result<> keep_releasing_free_memory(Duration period) {
  return start_detached("heap-release",
                        [period] {
                          while (true) {
                            sleep_for(period);
                            release_free_memory();
                          }
                        },
                        {.stack_bytes = 64 << 10});
}

}  // namespace kiv::os
