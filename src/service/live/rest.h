// Resting and waking an endpoint, with all that follows from it. It needs no running daemon.
#pragma once

#include <functional>
#include <variant>

#include "core/home/home.h"
#include "core/peer/rest_target.h"
#include "service/live/rest_state.h"

namespace kiv::live {

// For an endpoint of this node. The echo is left to its psyche's next pulse.
RestResult daemon_rest_event(const Home& home, const PerchName& id, RestEvent event,
                             const RestOptions& options = {});

// The same for a caller that runs the echo itself.
RestResult rest_event_with_echo(const Home& home, const PerchName& id, RestEvent event,
                                const RestOptions& options, std::function<Result<>()> echo);

// An empty file that every wake leaves, so that the endpoint's context is pulled from the peers at
// once. Whoever pulls removes it.
Path sync_pull_now_file(const Home& home);

struct RestRouteKinds {
  struct Local {
    std::optional<RestEdge> edge;
  };
  struct LocalFailed {
    Error error;
  };
  // The caller forwards the event to `node`.
  using Remote = peer::RestTarget::Node;
  using AlreadyThere = peer::RestTarget::Settled;
  using Ambiguous = peer::RestTarget::Ambiguous;
  using NoInstance = peer::RestTarget::Unreachable;
  // Only suspend and wake travel between nodes.
  struct NoRemoteArm {};

  using Variant =
      std::variant<Local, LocalFailed, Remote, AlreadyThere, Ambiguous, NoInstance, NoRemoteArm>;
};
using RestRoute = peer::OneOf<RestRouteKinds>;

// Applies the event here or, when the endpoint is not hosted here, says where it has to go.
RestRoute route_rest_event(const Home& home, const PerchName& id, RestEvent event,
                           bool allow_remote, const RestOptions& options = {});

}  // namespace kiv::live
