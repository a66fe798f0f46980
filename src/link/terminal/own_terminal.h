// The terminal that this process runs on, for views that take it over. What the guards change is
// put back when they are dropped, and also when a signal ends the process. One thread makes them,
// and at most one of each kind lives at a time.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/os/fd.h"
#include "link/terminal/geometry.h"

namespace kiv::terminal {

// None when it is no terminal, or one that was never given a size.
std::optional<Size> window_size(os::FdRef terminal);

// Keys come one by one, unechoed and with no special meaning, and output is not translated. What
// was typed ahead is kept, both on entering and on leaving.
class RawMode {
 public:
  // Of standard input or, when that is no terminal, of the controlling terminal.
  static Result<RawMode> enter();

  RawMode(RawMode&&) noexcept = default;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();

  // Where the keys come from.
  os::FdRef fd() const { return terminal_; }

 private:
  explicit RawMode(os::Fd terminal) : terminal_(std::move(terminal)) {}

  os::Fd terminal_;
};

// Writes `restore` at its end, if standard output is a terminal. The text must outlive it.
class DisplayGuard {
 public:
  explicit DisplayGuard(std::string_view restore);
  DisplayGuard(const DisplayGuard&) = delete;
  ~DisplayGuard();
};

// Tells of changes in the window's size. Copies are the same watch, which is never given up.
class ResizeWatch {
 public:
  static Result<ResizeWatch> start();

  // Readable from a change until clear(). Clear it before asking for the size.
  os::FdRef fd() const;
  void clear() const;

 private:
  ResizeWatch() = default;
};

}  // namespace kiv::terminal
