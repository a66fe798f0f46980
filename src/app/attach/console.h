// The user's keyboard and screen, as an attachment uses them.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/os/fd.h"
#include "link/terminal/geometry.h"

namespace kiv::attach {

struct Typed {
  std::string bytes;    // For the session.
  bool detach = false;  // After them.

  bool operator==(const Typed&) const = default;
};

// Takes out ctrl-b d, which detaches, and halves ctrl-b ctrl-b. `pending` carries a ctrl-b over
// from the end of one chunk to the next.
Typed parse_stdin_chunk(bool& pending, std::string_view chunk);

class Console {
 public:
  explicit Console(os::FdRef keyboard = STDIN_FILENO, os::FdRef screen = STDOUT_FILENO);

  os::FdRef keyboard() const { return keyboard_; }
  // Call it when the keyboard is readable. The end of input detaches.
  Typed read();

  std::optional<terminal::Size> size() const;
  terminal::Size size_or_usual() const { return size().value_or(terminal::Size{24, 80}); }

  Result<> write(std::string_view bytes) const { return os::write_all(screen_, bytes); }

 private:
  os::FdRef keyboard_;
  os::FdRef screen_;
  bool traces_keys_;  // $KIV_RC_DEBUG_KEYS is set.
  bool prefix_pending_ = false;
};

// A line of our own among the session's output, for a terminal in raw mode.
std::string bracketed(std::string_view text);

}  // namespace kiv::attach
