// Diagnostics for a process whose terminal is not its own to write on.
#pragma once

#include <string_view>

#include "base/os/clock.h"
#include "core/home/home.h"

namespace kiv::home {

// Appends "t=<unix ms> <line>" to logs/obs/<file_name>, until that file has reached 32 MiB.
// Failures are silent.
void breadcrumb(const Home& home, std::string_view file_name, std::string_view line,
                const os::Clock& clock = os::system_clock());

}  // namespace kiv::home
