#include "service/broker/alarms.h"

#include <fmt/format.h>

#include "base/os/output.h"
#include "base/os/thread.h"

namespace kiv::broker {

void Alarms::set_raise(Raise raise) {
  const std::lock_guard lock(mutex_);
  raise_ = std::move(raise);
}

Alarms::Raise Alarms::raiser() const {
  const std::lock_guard lock(mutex_);
  return raise_;
}

void Alarms::seal_ceremony_brute_force(const std::string& subnet, std::uint32_t failures) const {
  sound("SEAL_CEREMONY", subnet,
        fmt::format("{} wrong seal-ceremony codes have been presented at this node. If that was "
                    "not you, an agent on this machine is trying to mint a wax seal in your name.",
                    failures));
}

void Alarms::bringup_brute_force(const std::string& subnet, std::uint32_t failures) const {
  sound("ENGINE_ROOM_BRINGUP", subnet,
        fmt::format("{} wrong bring-up codes have been presented at this node's engine room. If "
                    "that was not you, an agent on this machine is guessing at your controls.",
                    failures));
}

void Alarms::sound(std::string_view tag, const std::string& subnet, std::string message) const {
  os::report("{}_BRUTE_FORCE:{}: {}", tag, subnet, message);
  Raise raise = raiser();
  if (!raise) return;
  const auto raised = os::start_detached(
      "alarm", [raise = std::move(raise), tag = std::string(tag), subnet, message] {
        if (const auto done = raise(subnet, message); !done) {
          os::report("{}_ALERT_UNRAISED:{}: {} — {}", tag, subnet, done.error(), message);
        }
      });
  if (!raised) os::report("{}_ALERT_UNRAISED:{}: {} — {}", tag, subnet, raised.error(), message);
}

}  // namespace kiv::broker
