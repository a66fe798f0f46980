#include "service/notify/policy.h"

#include <algorithm>

#include "core/trust/subnet_store.h"

namespace kiv::notify {

NotifSurfacePolicy NotifSurfacePolicy::load(const Home& home) {
  NotifSurfacePolicy policy{.visibility = trust::VisibilityStore::load(home)};
  for (const trust::SubnetRecord& subnet : trust::SubnetStore::load(home).subnets) {
    policy.subnets.push_back({subnet.name, subnet.hide_new_endpoints});
  }
  return policy;
}

bool NotifSurfacePolicy::visible(std::string_view endpoint, std::string_view subnet) const {
  const auto held =
      std::ranges::find_if(subnets, [&](const Subnet& ours) { return ours.name.str() == subnet; });
  return held != subnets.end() && !visibility.hidden(endpoint, subnet, held->hide_new_endpoints);
}

NotifPolicy NotifPolicy::load(const Home& home) {
  return {trust::SubnetStore::load(home).names(), trust::RosterStore::load(home)};
}

bool NotifPolicy::admits(std::string_view subnet, std::string_view node) const {
  return std::ranges::count(subnets, subnet) > 0 && roster.is_member(subnet, node);
}

}  // namespace kiv::notify
