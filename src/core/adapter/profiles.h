// From an option to its merged view: the manifest as the option's profile leaves it.
//
// A profile is shipped in the manifest, or local (local_profiles.h). A shipped one wins over a
// local file of its name.
#pragma once

#include <string_view>

#include "core/adapter/option.h"    // IWYU pragma: export
#include "core/adapter/registry.h"  // IWYU pragma: export

namespace kiv::adapter {

// The record and the merged view. A deregistered adapter fails with not_registered.
RegistryResult<RegisteredAdapter> resolve_option(const Home& home, std::string_view option);

// For a manifest that need not be registered. The adapter part only locates local profiles.
RegistryResult<Manifest> resolve_option_onto(Manifest manifest, const Home& home,
                                             std::string_view option);

}  // namespace kiv::adapter
