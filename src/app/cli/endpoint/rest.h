// Suspending and waking, for every verb that does. Each says how it went and gives the exit status.
#pragma once

#include <string_view>

#include "core/home/home.h"

namespace kiv::cli {

// The target is an id or an address.
int cmd_endpoint_wake(const Home& home, std::string_view target);
int cmd_endpoint_wake_remote(const Home& home, std::string_view id, std::string_view node);

}  // namespace kiv::cli
