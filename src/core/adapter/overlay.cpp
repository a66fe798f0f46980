#include "core/adapter/overlay.h"

#include <utility>

namespace kiv::adapter {
namespace {

template <class Level>
std::unexpected<ManifestError> loosens(std::string_view setting, Level level, Level floor) {
  return manifest_invalid(
      "profile loosens a consent floor: {} {} is laxer than parent {} (tighten-only)", setting,
      display_name(level), display_name(floor));
}

ShellApproval approval_of(const Shell& shell, std::string_view op) {
  const auto capability = shell.capabilities.find(op);
  return capability == shell.capabilities.end() ? ShellApproval::none
                                                : capability->second.require_approval;
}

ManifestResult<> check_consent_floors(const Shell& floor, const Shell& shell) {
  if (shell.require_approval < floor.require_approval) {
    return loosens("require_approval", shell.require_approval, floor.require_approval);
  }
  if (floor.over_cap == OverCap::reject && shell.over_cap == OverCap::approve) {
    return loosens("over_cap", shell.over_cap, floor.over_cap);
  }
  for (const auto& [op, capability] : floor.capabilities) {
    const ShellApproval approval = approval_of(shell, op);
    if (approval < capability.require_approval) {
      return loosens(fmt::format("capabilities.{}.require_approval", op), approval,
                     capability.require_approval);
    }
  }
  return {};
}

// Tables merge key by key. Anything else, an array included, replaces what the base has there.
toml::Value merge_leaf_replace(toml::Value base, const toml::Value& overlay) {
  auto* const merged = base.as<toml::Table>();
  const auto* const changes = overlay.as<toml::Table>();
  if (!merged || !changes) return overlay;
  for (const auto& [key, change] : *changes) {
    toml::Value& value = (*merged)[key];
    value = merge_leaf_replace(std::move(value), change);
  }
  return base;
}

}  // namespace

ManifestResult<Manifest> resolve_overlay(const Manifest& base, const toml::Value& overlay) {
  Manifest merged = KIV_TRY(Manifest::from_value(merge_leaf_replace(base.to_value(), overlay)));
  merged.profiles.clear();
  KIV_TRY(merged.validate());
  if (base.shell && merged.shell) KIV_TRY(check_consent_floors(*base.shell, *merged.shell));
  return merged;
}

ManifestResult<Manifest> resolve_shipped_profile(const Manifest& manifest, std::string_view name) {
  const auto profile = manifest.profiles.find(name);
  if (profile == manifest.profiles.end()) return unknown_profile(name);
  return resolve_overlay(manifest, profile->second);
}

}  // namespace kiv::adapter
