// Bringing release-shipped adapters up to their repository's latest release.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"

namespace kiv::cli {

// `names` is one comma-separated text, as typed; none sweeps every registered adapter. A release
// that demands a core newer than `floor_core` is refused. Gives the exit status: 1 when one
// adapter failed, else 3 when one was refused; 2 for a malformed list, 1 for unknown names.
int adapter_update(const Home& home, const std::optional<std::string>& names,
                   std::string_view floor_core);

}  // namespace kiv::cli
