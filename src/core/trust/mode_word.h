#pragma once

#include <optional>
#include <string>

#include "core/trust/modes.h"

namespace kiv::trust {

// A scope's modes as the views name them: "open", or "closed (DISCOVER open (default))". None when
// it has no mode at all.
std::optional<std::string> mode_word(const Modes& modes);

}  // namespace kiv::trust
