// Which placeholders we can fill, and the values that an adapter brings of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/path.h"
#include "core/adapter/command_template.h"
#include "core/adapter/manifest.h"

namespace kiv::adapter {

// Whether it can be filled for every role.
bool is_known_key(std::string_view key);
// The role `notif` has four keys more.
bool is_fillable_key_for_role(std::string_view role, std::string_view key);

// Neither of the two `inject_` functions replaces a key that is already there.

// Adds {adapter_dir} and {adapter_name}, where given.
void inject_adapter_keys(KeyMap& keys, const std::optional<Path>& adapter_dir,
                         const std::optional<std::string>& adapter_name);

// The manifest's `read` variables that this process has, as valid UTF-8.
KeyMap capture_read_env(const Manifest& manifest);

// Adds each `read` variable under its own name: its captured value, or else the manifest's
// fallback, with a leading tilde expanded.
void inject_read_env_keys(KeyMap& keys, const Manifest& manifest, const KeyMap& captured);

// Puts $HOME in place of "~" when that is all the text, or a slash or backslash follows it.
std::string expand_tilde(std::string_view path);

}  // namespace kiv::adapter
