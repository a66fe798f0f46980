// What an endpoint's next session runs with, unless it is told otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"

namespace kiv::endpoint {

// Whether anything lies where its perch would.
bool endpoint_exists(const Home& home, const PerchName& id);

struct SessionDefaults {
  std::optional<std::string> adapter;
  std::optional<std::string> cwd;
};

// Each from the newest session in its log, or else from its record.
SessionDefaults endpoint_defaults(const Home& home, const PerchName& id);

// The adapter that was given or remembered, or else the node's only harness adapter. Fails with the
// candidates, of which there are then none or several.
Result<std::string, std::vector<std::string>> pick_adapter(const Home& home,
                                                           std::optional<std::string> preferred);

// A folder that a user typed, made absolute: the daemon, which opens it, stands somewhere else.
// None unless it is a directory.
std::optional<std::string> working_folder(std::string_view typed);

// The folder that this process stands in, if it is still there.
std::optional<std::string> current_folder();

}  // namespace kiv::endpoint
