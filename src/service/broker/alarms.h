// Tells the node's operator that someone on the machine keeps presenting wrong codes. The line is
// written at once; the notification, which touches databases, is raised on a thread of its own so
// that it never delays the request that counted the code.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/text/result.h"

namespace kiv::broker {

class Alarms {
 public:
  // Raises a notification from the engine room into the subnet, with the message as its body.
  using Raise = std::function<Result<>(const std::string& subnet, const std::string& message)>;

  // Set by whoever starts the broker, before it serves. Without one only the lines are written.
  void set_raise(Raise raise);

  // From the fourth wrong code on. Both return at once.
  void seal_ceremony_brute_force(const std::string& subnet, std::uint32_t failures) const;
  void bringup_brute_force(const std::string& subnet, std::uint32_t failures) const;

 private:
  void sound(std::string_view tag, const std::string& subnet, std::string message) const;
  Raise raiser() const;

  mutable std::mutex mutex_;
  Raise raise_;
};

}  // namespace kiv::broker
