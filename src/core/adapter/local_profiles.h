// The user's own profiles: <adapters>/<adapter>/profiles/<name>.toml. Registration never touches
// them, so they outlive a removal and an update.
//
// Changes work on a deregistered adapter too. They take turns on a lock, and one that fails leaves
// the profile as it was.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/registry.h"

namespace kiv::adapter {

Path local_profiles_dir(const Home& home, std::string_view adapter);

// In byte order.
std::vector<std::string> local_profile_names(const Home& home, std::string_view adapter);

// Always a table.
RegistryResult<toml::Value> load_local_overlay(const Home& home, std::string_view adapter,
                                               std::string_view profile);

// Stores the text as it is, in place of any profile of that name, provided that it resolves.
RegistryResult<> create_local_profile(const Home& home, std::string_view adapter,
                                      std::string_view profile, std::string_view text);

// Changes an existing profile's overlay, and stores it under the same checks. The file's comments
// and layout are lost.
RegistryResult<> edit_local_profile(const Home& home, std::string_view adapter,
                                    std::string_view profile,
                                    const std::function<RegistryResult<>(toml::Table&)>& edit);

RegistryResult<> delete_local_profile(const Home& home, std::string_view adapter,
                                      std::string_view profile);

}  // namespace kiv::adapter
