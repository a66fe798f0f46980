// The keys of a terminal in raw mode.
#pragma once

#include <string_view>

#include "base/os/fd.h"

namespace kiv::terminal {

struct Key {
  enum class Code {
    other,  // A sequence that is no key, or none of these.
    character,
    enter,
    tab,
    back_tab,
    backspace,
    escape,
    up,
    down,
    right,
    left,
    home,
    end,
    page_up,
    page_down,
    del,
  };

  Code code = Code::other;
  char32_t character = 0;
  // These two only of a character: 0x03 is 'c' with `control`.
  bool control = false;
  bool alt = false;

  bool operator==(const Key&) const = default;
};

// The key that sends exactly these bytes.
Key decode_key(std::string_view bytes);

// Waits for the next key and takes no byte beyond it, so whoever reads next misses nothing. Fails
// with unexpected_eof at the end of input.
Result<Key> read_key(os::FdRef keyboard);

}  // namespace kiv::terminal
