// The process's environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::os {

// The variable's bytes; none when it is not set.
std::optional<std::string> env(std::string_view name);
// None also when it is empty.
std::optional<std::string> env_nonempty(std::string_view name);
// None also when it is empty or not UTF-8.
std::optional<std::string> env_text(std::string_view name);
// None also when it is not an unsigned decimal number, or has white space around it.
std::optional<std::uint64_t> env_unsigned(std::string_view name);

// Each variable whose name begins with `prefix`, as its name and its bytes, in no set order.
std::vector<std::pair<std::string, std::string>> env_starting_with(std::string_view prefix);

// Only while the process has one thread. To change what a child sees, edit its Program.
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

}  // namespace kiv::os
