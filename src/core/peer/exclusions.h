// The endpoints that this node's visibility settings keep out of a subnet's view.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/peer/projection.h"
#include "core/trust/subnet_store.h"
#include "core/trust/visibility.h"

namespace kiv::peer {

class Exclusions {
 public:
  using Ids = std::set<std::string, std::less<>>;

  // A store that cannot be read counts as empty.
  static Exclusions load(const Home& home);

  // `owning` are the ids that this node hosts; none when that is unknown, and any might be.
  Exclusions(trust::VisibilityStore visibility, const trust::SubnetStore& subnets,
             std::optional<Ids> owning);

  // An override holds for any endpoint; the defaults only for those of this node.
  bool in_subnet(std::string_view subnet, std::string_view id) const;
  // In at least one subnet that the node holds.
  bool anywhere(std::string_view id) const;

  // The subnet's live rows that are not hidden. Empty when it has no registry.
  std::vector<ResourceRow> projection(const Registries& registries, std::string_view subnet) const;

 private:
  trust::VisibilityStore visibility_;
  std::map<std::string, bool, std::less<>> hide_new_;  // By subnet.
  std::optional<Ids> local_;
};

}  // namespace kiv::peer
