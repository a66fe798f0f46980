#include "base/os/heap.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/text/number.h"
#include "base/text/split.h"

namespace kiv::os {
namespace {

using namespace std::chrono_literals;

std::size_t resident_bytes() {
  const std::string statm = testing::must(read_file("/proc/self/statm"));
  const auto pages = text::parse_unsigned(text::split(statm, " ").at(1));
  return static_cast<std::size_t>(pages.value()) *
         static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Heap, GivesBackTheFreePagesAmongWhatIsKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps pages of its own";
#endif
  // In a child, whose heap holds only what the test allocates.
  const auto run = testing::run_forked([] {
    constexpr std::size_t blocks = 16'384, block = 4'000, kept_one_in = 64;
    std::vector<void*> heap(blocks);
    for (void*& each : heap) std::memset(each = std::malloc(block), 1, block);
    // What stays lies all over the heap, up to its top, which is all that the allocator itself
    // gives back.
    for (std::size_t at = 0; at < blocks; ++at) {
      if (at % kept_one_in != kept_one_in - 1) std::free(heap[at]);
    }
    const std::size_t after_burst = resident_bytes();
    const auto release = testing::must(start_free_memory_release(20ms));
    const std::size_t freed = blocks * block * (kept_one_in - 1) / kept_one_in;
    EXPECT_TRUE(testing::wait_until([&] { return resident_bytes() + freed * 3 / 4 < after_burst; }))
        << after_burst << " bytes resident after the burst, " << resident_bytes() << " now";
    for (std::size_t at = kept_one_in - 1; at < blocks; at += kept_one_in) std::free(heap[at]);
  });
  EXPECT_EQ(run.status, 0) << run.err << run.out;
}

// A process that stops waits for nothing that is left of the period.
TEST(Heap, TheReleaseEndsAsSoonAsItIsDropped) {
  auto release = testing::must(start_free_memory_release(std::chrono::hours(1)));
  sleep_for(10ms);  // Into its sleep.
  const Instant dropped = now();
  release.reset();
  EXPECT_LT(now() - dropped, 1s);
}

}  // namespace
}  // namespace kiv::os
