// What can be told beforehand of why attaching would not work, and what to do instead.
#pragma once

#include <optional>
#include <string>

#include "app/attach/client.h"
#include "app/attach/owner.h"
#include "service/hosting/session_probe.h"

namespace kiv::attach {

// Lines for the user; none when the way is clear. A probe that it connects is left in `probe`.
std::optional<std::string> find_obstacle(const Home& home, const AttachRequest& request,
                                         const OwnerResolver& resolver,
                                         std::optional<hosting::SessionProbe>& probe);

}  // namespace kiv::attach
