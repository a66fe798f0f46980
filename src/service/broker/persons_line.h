// What the keys of the person at a session's keyboard do to the line that they type.
#pragma once

#include <string_view>

namespace kiv::broker {

// After some keys: whether the person has a line begun (keys typed since their last Enter, ctrl+c
// or ctrl+u), and whether they handed one to the program (Enter, ctrl+c) on the way.
struct LineKeys {
  enum class After { as_before, begun, ended };
  After after = After::as_before;
  bool handed = false;
};

// What a terminal says of itself when a program asks (where its cursor is, what it is, its
// colours), that its window gained or lost the focus, and the mouse, are not keys of the person's,
// and begin no line. Nor does a key that the terminal makes a signal of (`signal_keys`, as
// PtySession::signal_keys gives them), which never reaches the program's line: a ctrl+z, say,
// leaves the line as it was. Any other byte begins one, an escape or a pasted text among them.
LineKeys line_keys(std::string_view keys, std::string_view signal_keys = {});

}  // namespace kiv::broker
