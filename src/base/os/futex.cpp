/*
 * Lets threads sleep until a 32-bit word changes. The kernel compares the word with `seen` as it
 * puts the thread to sleep, so a change made just before is not slept through. futex_wait does not
 * say why it returned, so callers must read the word again.
 */
#include "base/os/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace kiv::os {

// The kernel reads the word as four plain bytes, so the atomic may hold nothing else.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The time is the steady clock's, which is the kernel's monotonic clock: the wait's own.
void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t seen, Deadline deadline) {
  timespec at{};
  const timespec* until = nullptr;
  if (!deadline.is_never()) {
    const auto since_boot =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.at().time_since_epoch());
    // The kernel refuses a negative time, and this one has passed anyway.
    if (since_boot.count() <= 0) return;
    // The wait takes a point in time, not a length: 2'500'000'000 ns becomes 2 s and 500'000'000
    // ns.
    at.tv_sec = static_cast<std::time_t>(since_boot.count() / 1'000'000'000);
    at.tv_nsec = static_cast<long>(since_boot.count() % 1'000'000'000);
    until = &at;
  }
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE,
            seen, until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<std::uint32_t>& word, int waiters) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, waiters,
            nullptr, nullptr, 0);
}

}  // namespace kiv::os
