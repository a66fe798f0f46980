// Where the user most likely is: at the endpoint that was active last. The lookups only read, and
// whatever cannot be read is no candidate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/home/home.h"
#include "core/peer/registry.h"
#include "service/notify/policy.h"

namespace kiv::notify {

struct PresenceTarget {
  PerchName endpoint_id;
  std::optional<NodeId> remote_node;  // None for a perch of this node.
  std::uint64_t last_active_ms = 0;

  bool operator==(const PresenceTarget&) const = default;
};

using EndpointFilter = std::function<bool(const PerchName&)>;

// Of the live top-level perches that pass the filter, or of all. The first by name wins a tie.
std::optional<PresenceTarget> most_recently_active_where(const Home& home,
                                                         const EndpointFilter& keep = {});

// These three consider only the endpoints that are visible in the subnet. A row of the subnet's
// registry wins only if it is another node's, and strictly later than every perch here.

std::optional<PresenceTarget> most_recently_active_on_node(const Home& home,
                                                           const NotifSurfacePolicy& policy,
                                                           std::string_view subnet);
std::optional<PresenceTarget> most_recently_active_in_subnet(const Home& home,
                                                             const peer::Registries& snapshots,
                                                             const NotifSurfacePolicy& policy,
                                                             std::string_view subnet);
// Among the instances of one endpoint.
std::optional<PresenceTarget> addressed_target(const Home& home, const peer::Registries& snapshots,
                                               const NotifSurfacePolicy& policy,
                                               std::string_view subnet,
                                               std::string_view endpoint_id);

}  // namespace kiv::notify
