// Waits for a word that threads of this process share to change, with no lock of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/os/clock.h"

namespace kiv::os {

// Sleeps while `word` holds `seen`, until a wake or the deadline. May end sooner, for no reason.
void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t seen, Deadline deadline);
// Wakes at most `waiters` of those that sleep on `word`.
void futex_wake(std::atomic<std::uint32_t>& word, int waiters);

}  // namespace kiv::os
