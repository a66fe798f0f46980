// A manifest's [strings]: the author's own data, which we store, overlay and hand back, and never
// run. A key path such as "hook.context" walks its tables; nothing escapes a dot.
//
// A table whose only entry is `file = "…"` stands for the text of that file. It lies in the
// adapter's strings/ directory, or beside the local profile that points to it.
#pragma once

#include <optional>
#include <string_view>

#include "core/adapter/registry.h"

namespace kiv::adapter {

// The value in the option's merged view, with {adapter_dir}, {adapter_name} and {node} filled
// throughout. None when nothing is there; a file that cannot be used is reported, and gives none.
RegistryResult<std::optional<toml::Value>> get_string(const Home& home, std::string_view option,
                                                      std::string_view key_path);

// Replaces whatever the local profile has at that path, and makes the tables on the way.
RegistryResult<> set_local_string(const Home& home, std::string_view adapter,
                                  std::string_view profile, std::string_view key_path,
                                  std::string_view text);

// Fails at the first pointer that leaves the directory or names nothing in it. Arrays are not
// searched.
RegistryResult<> check_string_pointers(const toml::Table& strings, const Path& dir);

Path shipped_strings_dir(const Home& home, const AdapterRecord& record);

}  // namespace kiv::adapter
