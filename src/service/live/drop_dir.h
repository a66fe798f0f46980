// An agent hands its psyche a brief by dropping a file into a directory that its adapter names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/path.h"
#include "core/protocol/ids.h"

namespace kiv::live {

enum class DropKind { commune, signoff };

// "commune" or "signoff".
std::string_view drop_kind_name(DropKind kind);

// A relative directory lies under the endpoint's working directory; none while that is unknown.
std::optional<Path> resolve_endpoint_drop_dir(std::string_view dir,
                                              const std::optional<std::string>& cwd);

// <dir>/<id>-<kind>.md
Path drop_file_in(const Path& dir, const PerchName& id, DropKind kind);

// Both steps in one; none also when the adapter names no directory.
std::optional<Path> psyche_drop_file(const std::optional<std::string>& dir,
                                     const std::optional<std::string>& cwd, const PerchName& id,
                                     DropKind kind);

}  // namespace kiv::live
