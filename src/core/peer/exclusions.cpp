#include "core/peer/exclusions.h"

#include <algorithm>
#include <utility>

#include "core/home/perch.h"

namespace kiv::peer {

Exclusions Exclusions::load(const Home& home) {
  std::optional<Ids> local;
  if (const auto ids = home::list_self_perch_ids_checked(home)) {
    local.emplace();
    for (const PerchName& id : *ids) local->insert(id.str());
  }
  return {trust::VisibilityStore::load(home), trust::SubnetStore::load(home), std::move(local)};
}

Exclusions::Exclusions(trust::VisibilityStore visibility, const trust::SubnetStore& subnets,
                       std::optional<Ids> owning)
    : visibility_(std::move(visibility)), local_(std::move(owning)) {
  for (const auto& subnet : subnets.subnets) {
    hide_new_.emplace(subnet.name.str(), subnet.hide_new_endpoints);
  }
}

bool Exclusions::in_subnet(std::string_view subnet, std::string_view id) const {
  if (const auto hidden = visibility_.override_for(id, subnet)) return *hidden;
  if (local_ && !local_->contains(id)) return false;
  const auto held = hide_new_.find(subnet);
  return visibility_.hidden(id, subnet, held != hide_new_.end() && held->second);
}

bool Exclusions::anywhere(std::string_view id) const {
  return std::ranges::any_of(hide_new_,
                             [&](const auto& held) { return in_subnet(held.first, id); });
}

std::vector<ResourceRow> Exclusions::projection(const Registries& registries,
                                                std::string_view subnet) const {
  const auto found = registries.find(subnet);
  if (found == registries.end()) return {};
  return resource_projection(found->second,
                             [&](const PerchName& id) { return in_subnet(subnet, id); });
}

}  // namespace kiv::peer
