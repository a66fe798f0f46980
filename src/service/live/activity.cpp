#include "service/live/activity.h"

#include <algorithm>

#include "base/os/file.h"
#include "base/os/thread.h"
#include "core/home/perch.h"
#include "core/home/shell_process.h"

namespace kiv::live {

using namespace std::chrono_literals;

void ActivityObserver::run(const os::StopFlag& stop) {
  const Path flip_marker = home::flip_marker_path(home_);
  os::Deadline next_look = 0s;
  do {
    // Removed before the look, so that a flip during it brings another.
    if (os::remove_file(flip_marker) || next_look.passed()) {
      observe_once(os::now_ms());
      next_look = 2s;
      os::release_stack_below();  // What a look grew, it gives back until the next.
    }
  } while (stop.sleep(200ms));
}

void ActivityObserver::observe_once(std::uint64_t now_ms) {
  std::vector<LinkObservation> look = observe_links();
  for (const LinkObservation& link : look) {
    if (std::ranges::find(last_look_, link) != last_look_.end()) continue;
    links_.push_activity(link, link.activity.since_ms.value_or(now_ms));
  }
  last_look_ = std::move(look);
}

std::vector<LinkObservation> ActivityObserver::observe_links() const {
  std::vector<LinkObservation> look;
  for (const PerchName& owner : home::list_self_perch_ids(home_)) {
    std::optional<home::PerchActivity> activity;
    for (const auto& [shell, info] : home::list_shells(home_, owner)) {
      const home::Perch perch = home::Perch::of_shell(home_, owner, shell);
      auto token =
          home::is_shell_online(perch, info) ? links_.read_link_token(perch) : std::nullopt;
      if (!token) continue;
      if (!activity) activity = home::read_activity_at(home::Perch(home_, owner));
      look.push_back({owner, shell, *std::move(token), *activity});
    }
  }
  return look;
}

}  // namespace kiv::live
