#include "base/os/heap.h"

#include <malloc.h>

namespace kiv::os {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace kiv::os
