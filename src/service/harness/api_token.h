// The secret with which an endpoint's occupant proves itself. A perch keeps one for life.
#pragma once

#include <optional>
#include <string>

#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::harness {

// Trimmed. None when the file is absent, unreadable or blank.
std::optional<std::string> read_token(const home::Perch& perch);

// The perch's token, minted now if it has none. The caller holds the perch's lock.
Result<std::string> read_or_mint_token(const home::Perch& perch);

}  // namespace kiv::harness
