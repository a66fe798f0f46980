// Adding an adapter to the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter/registry.h"
#include "core/protocol/version.h"

namespace kiv::adapter {

// The source is a directory with a manifest.toml, or a manifest file. Nothing is written unless
// every check passes; unknown and deprecated keys only draw warnings on standard error.
//
// An adapter that is registered already is registered afresh, and becomes active. Its local
// profiles, its web root and string files that the source no longer has all stay.
RegistryResult<RegisteredAdapter> register_adapter(const Home& home, const Path& source,
                                                   std::uint64_t registered_at_ms,
                                                   std::string_view core_version = product_version);

// Why a release whose manifest is `next` may not replace the installed adapter, if it may not. An
// archive carries no name or tag of its own, so its manifest must name the same adapter at no older
// a version: else an old signed archive, or another adapter's, could pass for the update.
std::optional<std::string> replacement_refusal(const Manifest& installed, const Manifest& next,
                                               std::string_view core_version = product_version);

// The active adapter that came from this directory.
std::optional<AdapterRecord> registered_from(const Home& home, const Path& source_dir);

}  // namespace kiv::adapter
