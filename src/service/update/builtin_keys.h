// What this build knows of its releases, given when it is configured: the keys it trusts of
// itself, and where its releases are published. All are empty unless the build names them.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace kiv::update {

// Key ids and public keys in hexadecimal, in the order the build gave them.
const std::vector<std::pair<std::string_view, std::string_view>>& builtin_release_keys();

// "owner/name" of the repository whose releases `update fetch` takes, and its releases page.
std::string_view default_release_repository();
std::string_view changelog_url();

}  // namespace kiv::update
