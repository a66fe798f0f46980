// `kiv shell cmd|drive|relink <ref>@<node>`: the owner's shell on another node.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"

namespace kiv::cli {

struct RemoteRef {
  std::string reference;
  std::string node;
};

// Split at the first "@"; none for a reference without one.
std::optional<RemoteRef> split_remote(std::string_view reference);

// One verdict line; the status.
int shell_link_remote(const Home& home, const PerchName& owner, const RemoteRef& target,
                      std::string_view action, const std::vector<std::string>& args, bool force);

}  // namespace kiv::cli
