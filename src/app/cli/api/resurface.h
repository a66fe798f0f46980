// What an endpoint is shown when a session of its own begins.
#pragma once

#include <optional>

#include "core/adapter/manifest.h"
#include "core/home/home.h"

namespace kiv::cli::api {

// Spools the notifications that are due to the endpoint, and starts the manifest's notification
// command for each. It writes its own lines, and never fails the verb.
void resurface_notifs_with(const Home& home, const PerchName& id,
                           const std::optional<adapter::Manifest>& manifest);

}  // namespace kiv::cli::api
