/*
 * Reads what the user types and separates the detach command from the bytes meant for the session.
 * It also finds the terminal's size and formats bracketed messages.
 */
#include "app/attach/console.h"

#include <array>
#include <utility>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "link/terminal/own_terminal.h"

namespace kiv::attach {
namespace {

constexpr char detach_prefix = '\x02';

void trace_keys(std::string_view chunk) {
  std::string listed;
  for (const unsigned char byte : chunk) listed += fmt::format(" {:02x}", byte);
  // Drops the leading space. The chunk must not be empty, which read ensures by returning first.
  os::report("RC_KEYS n={} bytes=[{}]", chunk.size(), listed.substr(1));
}

}  // namespace

// Ctrl-B then d detaches, and the rest of the chunk is dropped. Ctrl-B twice sends one Ctrl-B, and
// Ctrl-B then x sends both bytes. A prefix that ends a chunk is held in `pending` until the next
// one.
Typed parse_stdin_chunk(bool& pending, std::string_view chunk) {
  Typed typed;
  for (const char byte : chunk) {
    if (!std::exchange(pending, false)) {
      pending = byte == detach_prefix;
      if (!pending) typed.bytes += byte;
    } else if (byte == 'd') {
      typed.detach = true;
      break;
    } else {
      typed.bytes += detach_prefix;
      if (byte != detach_prefix) typed.bytes += byte;
    }
  }
  return typed;
}

Console::Console(os::FdRef keyboard, os::FdRef screen)
    : keyboard_(keyboard),
      screen_(screen),
      traces_keys_(os::env("KIV_RC_DEBUG_KEYS").has_value()) {}

Typed Console::read() {
  std::array<char, 1024> buffer;
  const std::string_view chunk(buffer.data(), os::read_some(keyboard_, buffer).value_or(0));
  // End of input and a failed read both arrive here as an empty chunk, and both detach.
  if (chunk.empty()) return {.detach = true};
  if (traces_keys_) trace_keys(chunk);
  return parse_stdin_chunk(prefix_pending_, chunk);
}

std::optional<terminal::Size> Console::size() const {
  const auto size = terminal::window_size(screen_);
  // The keyboard's terminal is asked when the screen gives no size, as when output is redirected.
  return size ? size : terminal::window_size(keyboard_);
}

std::string bracketed(std::string_view text) { return fmt::format("\r\n[{}]\r\n", text); }

}  // namespace kiv::attach
