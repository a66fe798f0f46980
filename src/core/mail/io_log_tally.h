// What an appender learnt about an I/O log, kept beside it so that the next need not read it all,
// and in the memory of the process, so that its own next append need not read that either. Both
// functions are called under the log's lock.
#pragma once

#include <cstdint>
#include <optional>

#include "base/os/path.h"

namespace kiv::mail::iolog {

// Of a log whose numbers are in order.
struct Tally {
  std::uint64_t lines = 0;
  std::uint64_t last_seq = 0;
};

// None unless the log is just as it was when the tally was remembered.
std::optional<Tally> recall_tally(const Path& log);

// A failure only costs the next appender a scan.
void remember_tally(const Path& log, const Tally& tally);

}  // namespace kiv::mail::iolog
