// Tells each linked shell whether the agent that owns it is busy or idle, whenever that changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/os/stop_flag.h"
#include "core/home/markers.h"
#include "core/home/perch.h"

namespace kiv::live {

struct LinkObservation {
  PerchName owner;
  PerchName shell;
  std::string link_token;
  home::PerchActivity activity;  // The owner's.

  bool operator==(const LinkObservation&) const = default;
};

struct ShellLinks {
  // None for a shell that is not linked.
  std::function<std::optional<std::string>(const home::Perch& shell)> read_link_token;
  // What it fails to deliver is not offered again.
  std::function<void(const LinkObservation&, std::uint64_t since_ms)> push_activity;
};

// For one thread.
class ActivityObserver {
 public:
  ActivityObserver(Home home, ShellLinks links)
      : home_(std::move(home)), links_(std::move(links)) {}

  // Looks every two seconds, and within 200 ms of home::request_flip_observation.
  void run(const os::StopFlag& stop);

  // Pushes what the last look did not see. An activity of unknown age begins at `now_ms`.
  void observe_once(std::uint64_t now_ms);

 private:
  std::vector<LinkObservation> observe_links() const;

  Home home_;
  ShellLinks links_;
  std::vector<LinkObservation> last_look_;
};

}  // namespace kiv::live
