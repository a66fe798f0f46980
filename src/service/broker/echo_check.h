// Whether the terminal showed how a message's text begins as its keys were typed: a program that
// lost the first of them, as one that is still starting may, does not show it, and the message is
// typed again once it is known that its keys cannot reach the program twice.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "service/broker/inject_target.h"
#include "service/broker/output_log.h"

namespace kiv::broker {

// For one attempt at a message, from before its first key to after its last. It watches every
// chunk that the terminal shows meanwhile.
class EchoCheck {
 public:
  explicit EchoCheck(const InjectTarget& target);

  // The text of the message as its translation gives it, before its keys go.
  void text(std::string_view text);

  enum class Outcome {
    stands,       // Shown, or left to what the writer tells of its keys, as one unchecked.
    missed,       // Read without being shown: the message is typed again.
    thrown_away,  // The writer told that its keys were not read.
  };
  // Once its last keys are on their way. A message with no text stands; `stopping` ends the waits,
  // and leaves it to what the writer tells of its keys.
  Outcome outcome(const SessionLetter& letter, const std::function<bool()>& stopping) const;

 private:
  bool echoes(const SessionLetter& letter, const std::function<bool()>& stopping) const;
  Outcome unechoed(const SessionLetter& letter, const std::function<bool()>& stopping) const;

  const InjectTarget& target_;
  OutputLog::Watch watch_;
  std::string head_;  // How the text begins.
};

}  // namespace kiv::broker
