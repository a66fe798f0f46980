// What the node's shared files keep under an endpoint's id: its access rules, its visibility and
// its auto-start entry. A file that says nothing of the id is not written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/daemon_config.h"
#include "core/home/home.h"

namespace kiv::endpoint {

std::optional<home::StartupEndpoint> startup_entry(const Home& home, std::string_view id);

bool has_settings(const Home& home, const EndpointId& id);

// Fails while the access store is damaged, and so might hold rules that cannot be seen.
Result<> check_access_store(const Home& home);

// Adds a warning for what could not be removed.
void forget_settings(const Home& home, const EndpointId& id, std::vector<std::string>& warnings);

// They take the place of any that the new id had.
Result<> move_settings(const Home& home, const EndpointId& old_id, const EndpointId& new_id);

}  // namespace kiv::endpoint
