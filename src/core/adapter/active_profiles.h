// Which option hosts an agent program, for a session that names none. The user's choices stand in
// <adapters>/active-profiles.toml, one for each host binary.
//
// Resolving takes a damaged file for an empty one. A change refuses it, and leaves it as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/os/this_process.h"
#include "core/adapter/registry_error.h"
#include "core/home/home.h"

namespace kiv::adapter {

// In lower case and cut before the first dot: "Tool.EXE" is "tool".
std::string normalize_basename(std::string_view name);

// The normalised names of the host binaries that a change concerned.
using HostBinaries = std::vector<std::string>;

// Points every host binary that the option declares at it.
RegistryResult<HostBinaries> set_active(const Home& home, std::string_view option);
// Drops the pointer of the host binary of that name, and those to the adapter of that name.
RegistryResult<HostBinaries> clear_active(const Home& home, std::string_view name);
// Drops the pointers to the adapter and to its profiles.
RegistryResult<HostBinaries> prune_adapter(const Home& home, std::string_view adapter);

enum class ResolveErrorKind { parent_exe_unknown, no_hosting_adapter };
using ResolveError = ErrorOf<ResolveErrorKind>;

// The option that the binary points at, or else the harness adapter that hosts it and was
// registered last. A pointer that no longer resolves is reported and passed over.
Result<std::string, ResolveError> resolve_from_basename(const Home& home,
                                                        std::string_view basename);
// The same for the executable of a process.
Result<std::string, ResolveError> resolve_bind_adapter(const Home& home, os::Pid pid);

}  // namespace kiv::adapter
