// Spellings that the grammar no longer has. Scripts may still hold them, so they are answered with
// what to say instead, not with a bare usage error.
#pragma once

#include <optional>

#include "app/cli/root.h"

namespace kiv::cli {

// When the words use a retired form, says so and gives the exit status.
std::optional<int> refuse_retired_form(Words words);

}  // namespace kiv::cli
