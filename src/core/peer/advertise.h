#pragma once

#include <optional>

#include "core/peer/registry.h"
#include "core/trust/visibility.h"

namespace kiv::peer {

// Joins a row of this node to the subnet's registry. None, and nothing changes, when the endpoint
// is hidden there. `hide_by_default` is the subnet's own setting for new endpoints.
std::optional<JoinOutcome> advertise_if_visible(SubnetRegistry& registry,
                                                const trust::VisibilityStore& visibility,
                                                const SubnetName& subnet, bool hide_by_default,
                                                const PerchName& endpoint_id, Instance instance);

}  // namespace kiv::peer
