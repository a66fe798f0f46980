#include "core/adapter/profiles.h"

#include "core/adapter/local_profiles.h"
#include "core/adapter/overlay.h"

namespace kiv::adapter {

RegistryResult<RegisteredAdapter> resolve_option(const Home& home, std::string_view option) {
  const std::string_view name = split_option(option).adapter;
  AdapterRecord record = KIV_TRY(load_record(home, name));
  if (!record.active) return not_registered(name);
  Manifest manifest = KIV_TRY(load_manifest(home, record));
  Manifest merged = KIV_TRY(resolve_option_onto(std::move(manifest), home, option));
  return RegisteredAdapter{std::move(record), std::move(merged)};
}

RegistryResult<Manifest> resolve_option_onto(Manifest manifest, const Home& home,
                                             std::string_view option) {
  const auto [adapter, profile] = split_option(option);
  if (!profile) return manifest;
  if (manifest.profiles.contains(*profile)) {
    return in_registry(resolve_shipped_profile(manifest, *profile));
  }
  const toml::Value overlay = KIV_TRY(load_local_overlay(home, adapter, *profile));
  return in_registry(resolve_overlay(manifest, overlay));
}

}  // namespace kiv::adapter
