// Workers: short-lived endpoints nested under the one that started them.
#pragma once

#include <cstdint>
#include <vector>

#include "base/os/clock.h"
#include "core/home/home.h"

namespace kiv::home {

// "<parent>-w<n>", counting from 1. No two processes draw the same number, and reaping frees none.
Result<PerchName> mint_worker_id(const Home& home, const PerchName& parent);

struct ReapOptions {
  // While the parent lives, a worker stays as long as it listens or may hold mail. After that it
  // goes once it is a minute old.
  bool parent_alive = true;
  // A worker older than this goes in any case. 0 sets no limit.
  std::uint64_t ttl_secs = 0;
};

// Deletes the parent's finished workers and gives their ids. One that cannot be deleted is left for
// the next pass.
std::vector<PerchName> reap_workers(const Home& home, const PerchName& parent,
                                    const ReapOptions& options, const os::Clock& clock);

// A configured limit is at least an hour, unless it is 0.
std::uint64_t clamp_reap_ttl(std::uint64_t ttl_secs);

}  // namespace kiv::home
