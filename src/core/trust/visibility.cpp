/*
 * Decides whether an endpoint is hidden from a subnet and whether its context syncs there, from
 * three maps keyed by endpoint. synced asks hidden, which asks override_for first, so one override
 * settles both answers. The setters change only the store in memory, and shape_of ties each map to
 * its JSON key.
 */
#include "core/trust/visibility.h"

#include <algorithm>

#include "base/json/shape.h"

namespace kiv::trust {

// Strict: replacing a damaged file would show every hidden endpoint for good.
json::Store VisibilityStore::file(const Home& home) {
  return {.path = home.visibility_file(), .names_file = true};
}

std::optional<bool> VisibilityStore::override_for(std::string_view endpoint,
                                                  std::string_view subnet) const {
  const auto by_subnet = overrides.find(endpoint);
  if (by_subnet == overrides.end()) return std::nullopt;
  const auto found = by_subnet->second.find(subnet);
  // Nothing means no choice was made, which differs from false, a choice to show.
  return found == by_subnet->second.end() ? std::nullopt : std::optional(found->second);
}

bool VisibilityStore::hidden(std::string_view endpoint, std::string_view subnet,
                             bool subnet_hides_new) const {
  // This tests whether a choice exists, not its value: an override of false returns here and shows
  // the endpoint even when subnet_hides_new is true.
  if (const std::optional<bool> chosen = override_for(endpoint, subnet)) return *chosen;
  if (subnet_hides_new) return true;
  const auto own_default = default_hide.find(endpoint);
  return own_default != default_hide.end() && own_default->second;
}

bool VisibilityStore::synced(std::string_view endpoint, std::string_view subnet,
                             bool subnet_hides_new) const {
  const auto listed = sync_subnets.find(endpoint);
  return listed != sync_subnets.end() && std::ranges::count(listed->second, subnet) > 0 &&
         !hidden(endpoint, subnet, subnet_hides_new);
}

void VisibilityStore::set_sync_subnets(std::string_view endpoint,
                                       std::vector<std::string> subnets) {
  sync_subnets.insert_or_assign(std::string(endpoint), std::move(subnets));
}

bool VisibilityStore::remove_endpoint(std::string_view endpoint) {
  const std::string key(endpoint);
  // Added rather than joined with ||, which would stop at the first map that held the endpoint and
  // leave its entries in the others.
  return default_hide.erase(key) + overrides.erase(key) + sync_subnets.erase(key) > 0;
}

const json::Shape<VisibilityStore>& shape_of(json::For<VisibilityStore>) {
  static const json::Shape<VisibilityStore> shape{
      json::defaulted("default_hide", &VisibilityStore::default_hide),
      json::defaulted("overrides", &VisibilityStore::overrides),
      json::defaulted("sync_subnets", &VisibilityStore::sync_subnets),
  };
  return shape;
}

}  // namespace kiv::trust
