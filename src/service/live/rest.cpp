#include "service/live/rest.h"

#include <algorithm>
#include <tuple>

#include "base/os/atomic_write.h"
#include "base/os/output.h"
#include "core/home/perch.h"
#include "core/peer/advertise_now.h"
#include "core/peer/snapshots.h"
#include "service/notify/notifier.h"
#include "service/shell/lifecycle.h"

namespace kiv::live {
namespace {

void leave_marker(const Path& file) {
  std::ignore = os::atomic_write(file, "", {.create_parents = true});
}

void fire_wake_effects(const Home& home, const PerchName& id) {
  if (auto notifier = notify::Notifier::open(home)) {
    std::ignore = notifier->resurface_at_boundary(id);
  }
  leave_marker(sync_pull_now_file(home));
}

// Going to rest takes the owner's shells offline; coming back from it brings its persistent ones
// up. Dozing changes neither.
void cascade_shells_on_edge(const Home& home, const PerchName& id, const RestEdge& edge) {
  const bool closing = edge.to == RestState::suspended;
  const bool relaunching = edge.to == RestState::active && edge.from != RestState::active;
  if (!closing && !relaunching) return;
  const auto warnings =
      shell::cascade_owner_edge(home, id, {.closing = closing, .relaunching = relaunching});
  for (const std::string& warning : warnings) os::report("SHELL_CASCADE_WARN:{}: {}", id, warning);
}

RestRoute route_to_peer(const Home& home, const PerchName& id, peer::RestGoal goal) {
  std::vector<peer::RestCandidate> candidates;
  for (const auto& [subnet, registry] : peer::load_registry_snapshots(home)) {
    for (const peer::Instance& row : registry.instances(id)) {
      // A node that shares several subnets with this one is still one place.
      const auto is_its_node = [&](const auto& candidate) { return candidate.node == row.node; };
      if (row.is_live() && std::ranges::none_of(candidates, is_its_node)) {
        candidates.push_back({row.node, row.status});
      }
    }
  }
  const peer::RestTarget::Variant target = peer::select_rest_target(candidates, goal);
  return std::visit([](const auto& kind) -> RestRoute { return kind; }, target);
}

}  // namespace

Path sync_pull_now_file(const Home& home) { return home.identity_dir() / "sync-pull-now"; }

RestResult rest_event_with_echo(const Home& home, const PerchName& id, RestEvent event,
                                const RestOptions& options, std::function<Result<>()> echo) {
  const RestEffects effects{.echo = std::move(echo), .woken = [&] { fire_wake_effects(home, id); }};
  const auto edge = KIV_TRY(apply_event(home::Perch(home, id), event, options, effects));
  if (edge) {
    std::ignore = peer::request_advertise_now(home);
    cascade_shells_on_edge(home, id, *edge);
  }
  return edge;
}

RestResult daemon_rest_event(const Home& home, const PerchName& id, RestEvent event,
                             const RestOptions& options) {
  const auto arm_transition_echo = [&]() -> Result<> {
    leave_marker(home::Perch(home, id).edge_echo_file());
    return {};
  };
  return rest_event_with_echo(home, id, event, options, arm_transition_echo);
}

RestRoute route_rest_event(const Home& home, const PerchName& id, RestEvent event,
                           bool allow_remote, const RestOptions& options) {
  const RestResult applied = daemon_rest_event(home, id, event, options);
  if (applied) return RestRoute::Local{*applied};
  if (!allow_remote || applied.error().kind != ErrorKind::not_found) {
    return RestRoute::LocalFailed{applied.error()};
  }
  if (event == RestEvent::suspend) return route_to_peer(home, id, peer::suspend_goal);
  if (event == RestEvent::wake) return route_to_peer(home, id, peer::wake_goal);
  return RestRoute::NoRemoteArm{};
}

}  // namespace kiv::live
