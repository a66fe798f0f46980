// Finds the one row of the registries that an address means.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/peer/one_of.h"
#include "core/peer/registry.h"
#include "core/protocol/address.h"

namespace kiv::peer {

struct AmbiguityKinds {
  // The address names no node, and several hold the id.
  struct ManyNodes {
    std::vector<NodeId> nodes;
  };
  // Its qualifier fits several.
  struct ManyMatches {
    std::string qualifier;
    std::vector<std::string> nodes;  // Their short forms.
  };

  using Variant = std::variant<ManyNodes, ManyMatches>;
};
using Ambiguity = OneOf<AmbiguityKinds>;

struct ResolutionKinds {
  struct NotFound {};
  struct Found {
    Instance instance;
    std::optional<SubnetName> subnet;  // Always set by resolve_across_visible.
  };
  using Ambiguous = Ambiguity;

  using Variant = std::variant<NotFound, Found, Ambiguous>;
};
using Resolution = OneOf<ResolutionKinds>;

using HiddenInSubnet = std::function<bool(const SubnetName&, const PerchName&)>;

// The same among the live rows in the address's subnet, or in all subnets, but for those where the
// id is hidden. A node that holds the id in several counts once, with its newest row; of equally
// new ones, with that of the first subnet.
Resolution resolve_across_visible(const Registries& registries, const protocol::Address& address,
                                  const NodeId& own_node, const HiddenInSubnet& hidden);

}  // namespace kiv::peer
