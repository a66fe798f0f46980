// What an appender learnt about an I/O log, kept beside it so that the next need not read it all,
// and in the memory of the process, so that its own next append need not read that either. Both
// functions are called under the log's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/os/fd.h"
#include "base/os/path.h"

namespace kiv::mail::iolog {

// Of a log whose numbers are in order.
struct Tally {
  std::uint64_t lines = 0;
  std::uint64_t last_seq = 0;
};

// The log, opened for appending, and its tally, as this process's last append left them open. They
// are the files at their paths for as long as the log there is the one that the append left: a
// trim replaces it, and so does a perch made anew.
struct OpenLog {
  os::Fd log;
  os::Fd tally;
};

struct Recalled {
  Tally tally;
  // Where this process appended last, and the log has not changed since.
  std::shared_ptr<OpenLog> open;
};

// None unless the log is just as it was when the tally was remembered.
std::optional<Recalled> recall_tally(const Path& log);

// A failure only costs the next appender a scan. `open`: the files that the append wrote through,
// kept for the next, while few logs are; none where the log has been replaced since.
void remember_tally(const Path& log, const Tally& tally, std::shared_ptr<OpenLog> open);

}  // namespace kiv::mail::iolog
