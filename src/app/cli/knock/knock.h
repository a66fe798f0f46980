// `kiv knock`: knocks, their answers and invite codes.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "app/cli/family.h"

namespace kiv::cli {

Command knock_command();

// The refusal of a flag that `kiv knock` no longer takes, found on the line before it is parsed.
std::optional<std::string> knock_retired_flag(std::span<const std::string> words);

}  // namespace kiv::cli
