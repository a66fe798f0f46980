#include "base/os/resident_code.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"

namespace kiv::os {
namespace {

using namespace std::chrono_literals;

const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

// Read-only data of the executable's own, two pages of it.
alignas(1 << 12) const unsigned char kept_table[2 << 12] = {1, 2, 3};
// Pointers, which the loader of a position-independent executable relocates into pages of the
// process's own that it then makes read-only.
const char* const relocated[] = {"first", "second"};

// Read from memory, whatever the compiler knows of what it holds.
template <typename T>
T read(const T& at) {
  return *static_cast<const volatile T*>(&at);
}

// A table far larger than the span that the kernel maps around a fault: its middle page is mapped
// only once it is read.
const unsigned char far_table[192 << 10] = {1};
const volatile unsigned char* const far_middle = far_table + sizeof far_table / 2;

bool mapped(const volatile void* address) {
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  std::uint64_t entry = 0;
  const auto at =
      static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / page * sizeof entry);
  const bool read = ::pread(pagemap, &entry, sizeof entry, at) == sizeof entry;
  ::close(pagemap);
  return read && entry >> 63;
}

TEST(ResidentCode, LetsGoOfTheMappedPagesAndKeepsThoseOfTheProcessOwn) {
  const auto run = testing::run_forked([] {
    // A page of the table given a copy of its own, as a debugger's breakpoint is.
    const auto table = reinterpret_cast<std::uintptr_t>(kept_table);
    auto* const own_page = reinterpret_cast<unsigned char*>(table + page);
    ASSERT_EQ(::mprotect(own_page, page, PROT_READ | PROT_WRITE), 0);
    own_page[7] = 42;
    ASSERT_EQ(::mprotect(own_page, page, PROT_READ), 0);
    const char* const first = read(relocated[0]);
    ASSERT_EQ(read(kept_table[2]) + *far_middle, 3);
    ASSERT_TRUE(mapped(far_middle));

    EXPECT_GT(testing::must(let_go_of_code()), 0u);
    EXPECT_FALSE(mapped(far_middle));
    // What runs and is read from then on is mapped again as it was.
    EXPECT_EQ(read(kept_table[2]), 3);
    EXPECT_EQ(read(own_page[7]), 42);
    EXPECT_EQ(read(relocated[0]), first);
    EXPECT_STREQ(read(relocated[1]), "second");
  });
  EXPECT_EQ(run.status, 0) << run;
}

TEST(ResidentCode, TheReleaseLetsGoEachPeriodAndEndsAsSoonAsItIsDropped) {
  const auto run = testing::run_forked([] {
    volatile unsigned char read = *far_middle;
    ASSERT_TRUE(mapped(far_middle)) << read;
    auto release = testing::must(start_code_release(20ms));
    EXPECT_TRUE(testing::wait_until([] { return !mapped(far_middle); }));
    release = testing::must(start_code_release(std::chrono::hours(1)));
    sleep_for(10ms);  // Into its sleep.
    const Instant dropped = now();
    release.reset();
    EXPECT_LT(now() - dropped, 1s);
  });
  EXPECT_EQ(run.status, 0) << run;
}

}  // namespace
}  // namespace kiv::os
