#include "core/peer/advertise.h"

namespace kiv::peer {

std::optional<JoinOutcome> advertise_if_visible(SubnetRegistry& registry,
                                                const trust::VisibilityStore& visibility,
                                                const SubnetName& subnet, bool hide_by_default,
                                                const PerchName& endpoint_id, Instance instance) {
  if (visibility.hidden(endpoint_id, subnet, hide_by_default)) return std::nullopt;
  return registry.join_endpoint(endpoint_id, std::move(instance));
}

}  // namespace kiv::peer
