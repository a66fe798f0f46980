/*
 * Folds the mode changes seen in a program's sequences into one bit per entry of `known_modes` and
 * a keypad flag, from which encode() builds what brings another terminal to the same state.
 */
#include "link/terminal/input_modes.h"

#include <array>

#include <fmt/format.h>

namespace kiv::terminal {
namespace {

// Cursor keys; mouse clicks, drags and moves; focus; three encodings of the mouse; pastes.
constexpr std::array known_modes{1, 1000, 1002, 1003, 1004, 1005, 1015, 1006, 2004};

}  // namespace

void InputModes::note(const CsiSequence& sequence) {
  if (sequence.marker != '?' || (sequence.final != 'h' && sequence.final != 'l')) return;
  std::uint32_t named = 0;
  for (std::size_t index = 0; index < sequence.parameters.size(); ++index) {
    for (std::size_t bit = 0; bit < known_modes.size(); ++bit) {
      if (sequence.parameters[index] == known_modes[bit]) named |= 1U << bit;
    }
  }
  // One sequence may name several modes: ESC [ ? 1;2004 h gives bits 0 and 8, so `named` is 0x101.
  // Numbers that are not in the table add no bit and change nothing.
  private_modes_ = sequence.final == 'h' ? private_modes_ | named : private_modes_ & ~named;
}

void InputModes::note(const EscSequence& sequence) {
  if (sequence.final == '=' || sequence.final == '>') application_keypad_ = sequence.final == '=';
}

std::string InputModes::encode() const {
  std::string out = application_keypad_ ? "\x1b=" : "";
  for (std::size_t bit = 0; bit < known_modes.size(); ++bit) {
    if ((private_modes_ >> bit & 1) != 0) out += fmt::format("\x1b[?{}h", known_modes[bit]);
  }
  return out;
}

std::string InputModes::leave_all() {
  // The keypad has no number in the table, so it is left by its own sequence.
  std::string out = "\x1b>";
  for (const int mode : known_modes) out += fmt::format("\x1b[?{}l", mode);
  return out;
}

}  // namespace kiv::terminal
