// A profile is a sparse overlay: a TOML tree that is laid over a manifest.
#pragma once

#include <string_view>

#include "core/adapter/manifest.h"

namespace kiv::adapter {

// The manifest as the overlay leaves it, validated, and with no profiles of its own. An overlay may
// tighten the consent settings of [shell], and is refused if it loosens one.
ManifestResult<Manifest> resolve_overlay(const Manifest& base, const toml::Value& overlay);

// The same for a profile that the manifest ships.
ManifestResult<Manifest> resolve_shipped_profile(const Manifest& manifest, std::string_view name);

}  // namespace kiv::adapter
