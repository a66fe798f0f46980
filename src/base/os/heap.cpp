#include "base/os/heap.h"

#include <malloc.h>

namespace kiv::os {

void release_free_memory() { ::malloc_trim(0); }

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

Result<std::unique_ptr<FreeMemoryRelease>> FreeMemoryRelease::start(Duration period) {
  std::unique_ptr<FreeMemoryRelease> release(new FreeMemoryRelease);
  const StopFlag& stop = release->stop_;
  release->thread_ = KIV_TRY(Thread::start("heap-release",
                                           [&stop, period] {
                                             while (stop.sleep(period)) release_free_memory();
                                           },
                                           {.stack_bytes = 64 << 10}));
  return release;
}

}  // namespace kiv::os
