// What the verbs ask of the operator at the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/result.h"
#include "core/trust/subnet_seed.h"

namespace kiv::cli::subnet {

// None for an empty answer, and without asking when there is no terminal.
std::optional<std::string> prompt_line(std::string_view prompt);

// The text of a failure of these two is the verdict line.

// Asks for the current code of the subnet's admin key.
Result<> run_admin_gate(std::string_view subnet, const trust::SubnetSeed& admin_seed);

// Shows a new admin key, asks for its code to prove that an authenticator has it, and wipes it from
// the screen. `ceremony` names the occasion: "create" or "rotation".
Result<> run_admin_capture_proof(std::string_view subnet, const trust::SubnetSeed& admin_seed,
                                 std::string_view ceremony);

}  // namespace kiv::cli::subnet
