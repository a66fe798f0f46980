#pragma once

#include <functional>
#include <vector>

#include "core/peer/registry.h"

namespace kiv::peer {

// A row as listings show it: with its id, and with the registry's label for its node when it
// carries none of its own.
struct ResourceRow : Instance {
  PerchName id;
};

// The live rows of every id that is not excluded, by id and then in the registry's order. An empty
// `exclude` leaves out none.
std::vector<ResourceRow> resource_projection(const SubnetRegistry& registry,
                                             const std::function<bool(const PerchName&)>& exclude);

}  // namespace kiv::peer
