// The systemd user unit kiv-daemon.service. Where the user has installed it, the daemon is started
// and stopped through it. Its file is never written, enabled or removed from here.
#pragma once

#include <optional>
#include <string_view>

#include "base/text/result.h"

namespace kiv::ipc {

// systemctl runs with our standard streams.
class SystemdUserService {
 public:
  static constexpr std::string_view label = "systemd --user";

  // Whether the unit is installed and serves this state home, as it never does under $KIV_HOME.
  static bool detected();
  static bool is_active();
  static Result<> start();
  static Result<> stop();
  // Whether the unit starts at boot, in words. None when it is not installed.
  static std::optional<std::string_view> boot_hint();
};

}  // namespace kiv::ipc
