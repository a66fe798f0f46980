// Which endpoints each subnet is shown, and to which subnets their context syncs:
// identity/visibility.json.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/trust/stored.h"

namespace kiv::trust {

struct VisibilityStore : Stored<VisibilityStore> {
  template <class T>
  using ByName = std::map<std::string, T, std::less<>>;

  static json::Store file(const Home& home);

  // All by endpoint. True hides.
  ByName<bool> default_hide;
  ByName<ByName<bool>> overrides;  // Then by subnet.
  ByName<std::vector<std::string>> sync_subnets;

  std::optional<bool> override_for(std::string_view endpoint, std::string_view subnet) const;

  // The override decides; else a subnet that hides new endpoints does; else the endpoint's default.
  bool hidden(std::string_view endpoint, std::string_view subnet, bool subnet_hides_new) const;
  // Listed for the subnet, and not hidden there.
  bool synced(std::string_view endpoint, std::string_view subnet, bool subnet_hides_new) const;

  void set_sync_subnets(std::string_view endpoint, std::vector<std::string> subnets);
  // Whether anything was known of it.
  bool remove_endpoint(std::string_view endpoint);
};

const json::Shape<VisibilityStore>& shape_of(json::For<VisibilityStore>);

}  // namespace kiv::trust
