// What an endpoint is told that it is for.
#pragma once

#include <optional>
#include <string>

#include "core/home/home.h"

namespace kiv::trust {

// The endpoint's live-role.md in the context store; none when that cannot be read. The engine
// room's role is a fixed text, so that no edit or sync can change what binds that seat.
std::optional<std::string> role_text(const Home& home, const PerchName& id);

}  // namespace kiv::trust
