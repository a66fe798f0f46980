// The modes by which a program changes what its terminal sends it: cursor keys, keypad, mouse,
// focus and pastes. A terminal that joins late must be put in them too.
#pragma once

#include <cstdint>
#include <string>

#include "link/terminal/sequences.h"

namespace kiv::terminal {

class InputModes {
 public:
  // These pass over whatever sets no such mode.
  void note(const CsiSequence& sequence);
  void note(const EscSequence& sequence);

  // For a terminal that is in none of them.
  std::string encode() const;
  // Takes a terminal out of them all.
  static std::string leave_all();

 private:
  std::uint32_t private_modes_ = 0;
  bool application_keypad_ = false;
};

}  // namespace kiv::terminal
