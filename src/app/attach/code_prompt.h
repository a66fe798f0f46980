// Asking the user for a short code of digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "link/terminal/keys.h"

namespace kiv::attach {

enum class FoldResult { editing, submit, cancel };

// Applies one key to the code typed so far, which holds at most 12 digits. An empty code is never
// submitted.
FoldResult fold_code_key(std::string& code, const terminal::Key& key);

// On the terminal, with the echo on standard error. None when the user cancels.
Result<std::optional<std::string>> prompt_digits(std::string_view prompt);

// The same for the code that brings the engine room up. A failure says what to do instead.
Result<std::optional<std::string>> prompt_bringup_code(const Home& home, std::string_view id);

}  // namespace kiv::attach
