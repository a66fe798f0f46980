// Reading a program's output and answering its questions about the cursor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/os/clock.h"
#include "base/text/result.h"
#include "link/terminal/geometry.h"

namespace kiv::terminal {

class PtyMaster;

// Both are called on the drains' thread alone, which owns them until the drain ends. One thread
// reads every terminal of the process, so neither may wait.

// Gets every byte of output in order, but for the queries. A chunk is never empty, and is only
// borrowed.
using OutputCallback = std::move_only_function<void(std::string_view chunk)>;
// Asked once all output before the query has been handed over. Without one the answer is 1;1.
using CursorSource = std::move_only_function<CursorPosition()>;

// A drain runs until the program and its descendants have all closed the terminal, whether or
// not this handle is kept. Any thread may use the handle.
class Drain {
 public:
  // For the holder of the master's reader; see PtySession::drain_with_cursor.
  static Result<Drain> spawn(std::shared_ptr<PtyMaster> master, OutputCallback output,
                             CursorSource cursor);

  // Of the chunks for which the callback has returned.
  std::uint64_t bytes_forwarded() const;

  // True as soon as the last chunk has been handed over, false at the deadline.
  bool wait_ended(os::Deadline deadline) const;

  // Ends the drain before its next read.
  void stop() const;

 private:
  struct Progress;
  class Loop;

  explicit Drain(std::shared_ptr<Progress> progress) : progress_(std::move(progress)) {}
  void run(PtyMaster& master, OutputCallback output, CursorSource cursor) const;

  std::shared_ptr<Progress> progress_;
};

}  // namespace kiv::terminal
