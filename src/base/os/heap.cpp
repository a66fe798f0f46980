#include "base/os/heap.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "base/os/thread.h"

namespace kiv::os {

void release_free_memory() { ::malloc_trim(0); }

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

namespace {

// Only the executable's own segments, the first that the list gives, and only those that are
// never written: relocated data lies in writable segments, even once it is made read-only. Read at
// random, a page that is run again comes back alone, not with the neighbours that it was read with.
int release_read_only_segments(dl_phdr_info* info, std::size_t, void*) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int index = 0; index < info->dlpi_phnum; ++index) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[index];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + segment.p_memsz) & ~(page - 1);
    if (end <= first) continue;
    void* const pages = reinterpret_cast<void*>(first);
    ::madvise(pages, end - first, MADV_RANDOM);
    ::madvise(pages, end - first, MADV_DONTNEED);
  }
  return 1;
}

}  // namespace

void release_image_pages() { ::dl_iterate_phdr(release_read_only_segments, nullptr); }

Result<> keep_image_released(Duration period) {
  return start_detached("image-release",
                        [period] {
                          while (true) {
                            sleep_for(period);
                            release_image_pages();
                          }
                        },
                        {.stack_bytes = 64 << 10});
}

}  // namespace kiv::os
