// The release keys that this build trusts of itself, given when it is configured.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace kiv::update {

// Key ids and public keys in hexadecimal, in the order the build gave them.
const std::vector<std::pair<std::string_view, std::string_view>>& builtin_release_keys();

}  // namespace kiv::update
