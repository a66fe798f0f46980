// Every endpoint is anchored in one subnet, its home. That is settled when its record is first
// made, and never guessed.
//
// An endpoint that is given a home here also begins to sync with it. Failing to note that in the
// VisibilityStore does not keep the endpoint from being made, and is not reported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/info.h"
#include "core/trust/subnet_store.h"

namespace kiv::trust {

enum class HomeRefusal {
  not_member,  // The node does not hold the requested subnet.
  ambiguous,   // It holds several, and none was requested.
};
using HomeError = ErrorOf<HomeRefusal>;

// The requested subnet, or else the only one. None on a node that has no subnet.
Result<std::optional<SubnetName>, HomeError> assign_home(const SubnetStore& subnets,
                                                         std::optional<std::string_view> requested);

// What to request for an endpoint: the explicit subnet, unchecked, or else its parent's home.
std::optional<std::string> effective_subnet(const Home& home, const PerchName& id,
                                            std::optional<std::string_view> explicit_subnet);

// Makes the endpoint sync with the subnet, unless it has a list already, even an empty one.
Result<> seed_endpoint_scopes(const Home& home, const PerchName& id, std::string_view subnet);

struct CreationRequest {
  std::optional<std::string> subnet;
  std::optional<std::string> adapter;
};

// Gives a new record its home and adapter, and says whether a home was assigned. Where it replaces
// an existing record it keeps that one's home, profile, description and suspend time, and is never
// refused.
Result<bool, HomeError> stamp_creation_fields(const Home& home, home::InfoJson& info,
                                              const std::optional<home::InfoJson>& existing,
                                              const CreationRequest& request);

// When the node holds exactly one subnet, makes it the home of every top-level endpoint that has
// none. Gives their ids.
std::vector<PerchName> adopt_for_unset(const Home& home, const SubnetStore& subnets);

struct AnchoredSkeleton {
  PerchName id;
  std::string adapter;
  std::optional<std::string> home_subnet;  // None on a node that has no subnet.
  std::optional<std::string> cwd;
};

// Makes the perch of a live agent that waits for its session. False, with nothing changed, when the
// perch has a readable record; an error naming the file, with nothing changed, when it has one that
// cannot be read.
Result<bool> create_anchored_skeleton(const Home& home, const AnchoredSkeleton& skeleton,
                                      const os::Clock& clock);

}  // namespace kiv::trust
