#include "core/adapter/local_profiles.h"

#include <algorithm>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "base/toml/document.h"
#include "core/adapter/option.h"
#include "core/adapter/overlay.h"

namespace kiv::adapter {
namespace {

constexpr std::string_view extension = ".toml";

Path local_profile_file(const Home& home, std::string_view adapter, std::string_view profile) {
  return local_profiles_dir(home, adapter) / fmt::format("{}{}", profile, extension);
}

RegistryResult<Path> find_profile_file(const Home& home, std::string_view adapter,
                                       std::string_view profile) {
  Path file = local_profile_file(home, adapter, profile);
  if (may_enter_path(adapter) && may_enter_path(profile) && os::exists(file)) return file;
  return fail(RegistryErrorKind::local_profile_not_found, "local profile not found: {}", profile);
}

RegistryResult<> check_profile_name(std::string_view name) {
  bool valid = !name.empty() && name != "." && may_enter_path(name);
  for (const char32_t c : text::Scalars(name)) {
    if (c == ':' || c == '\\' || text::is_whitespace(c)) valid = false;
  }
  if (valid) return {};
  return fail(RegistryErrorKind::invalid_profile_name,
              "invalid profile name '{}' (no ':', path separators, or whitespace)", name);
}

RegistryResult<> check_not_shipped(const Manifest& manifest, std::string_view profile) {
  if (!manifest.profiles.contains(profile)) return {};
  return fail(RegistryErrorKind::shipped_profile,
              "profile '{}' is shipped (adapter-owned); only local profiles are editable", profile);
}

ManifestResult<> check_overlay(const Manifest& manifest, std::string_view text) {
  const auto overlay = toml::parse(text);
  if (!overlay) return manifest_unparsable(overlay.error());
  KIV_TRY(resolve_overlay(manifest, *overlay));
  return {};
}

RegistryResult<os::FileLock> lock_profiles(const Home& home, std::string_view adapter) {
  return in_registry(os::FileLock::acquire(home.adapters_dir() / adapter / "profiles.lock"));
}

RegistryResult<> write_profile(const Path& file, std::string_view text) {
  return in_registry(os::atomic_write(file, text, {.create_parents = true}));
}

}  // namespace

Path local_profiles_dir(const Home& home, std::string_view adapter) {
  return home.adapters_dir() / adapter / "profiles";
}

std::vector<std::string> local_profile_names(const Home& home, std::string_view adapter) {
  if (!may_enter_path(adapter)) return {};
  const auto entries = os::list_directory(local_profiles_dir(home, adapter));
  if (!entries) return {};
  std::vector<std::string> names;
  for (const os::DirectoryEntry& entry : *entries) {
    if (const auto name = text::strip_suffix(entry.name, extension)) {
      names.push_back(text::utf8_lossy(*name));
    }
  }
  std::ranges::sort(names);  // The extension may have changed the order: "a-b.toml", "a.toml".
  return names;
}

RegistryResult<toml::Value> load_local_overlay(const Home& home, std::string_view adapter,
                                               std::string_view profile) {
  const Path file = KIV_TRY(find_profile_file(home, adapter, profile));
  auto overlay = toml::parse(KIV_TRY(in_registry(os::read_text_file(file))));
  if (!overlay) return corrupt_record(fmt::format("profiles/{}", profile));
  return *std::move(overlay);
}

RegistryResult<> create_local_profile(const Home& home, std::string_view adapter,
                                      std::string_view profile, std::string_view text) {
  KIV_TRY(check_profile_name(profile));
  const Manifest manifest = KIV_TRY(load_adapter(home, adapter)).manifest;
  if (manifest.profiles.contains(profile)) {
    return fail(RegistryErrorKind::shadows_shipped,
                "local profile '{}' would shadow a shipped profile of the same name", profile);
  }
  KIV_TRY(in_registry(check_overlay(manifest, text)));
  const os::FileLock lock = KIV_TRY(lock_profiles(home, adapter));
  return write_profile(local_profile_file(home, adapter, profile), text);
}

RegistryResult<> edit_local_profile(const Home& home, std::string_view adapter,
                                    std::string_view profile,
                                    const std::function<RegistryResult<>(toml::Table&)>& edit) {
  const Manifest manifest = KIV_TRY(load_adapter(home, adapter)).manifest;
  KIV_TRY(check_not_shipped(manifest, profile));
  const Path file = KIV_TRY(find_profile_file(home, adapter, profile));

  const os::FileLock lock = KIV_TRY(lock_profiles(home, adapter));
  auto overlay = std::get<toml::Table>(KIV_TRY(load_local_overlay(home, adapter, profile)).data);
  KIV_TRY(edit(overlay));
  KIV_TRY(check_profile_name(profile));
  const std::string text = toml::format(overlay);
  KIV_TRY(in_registry(check_overlay(manifest, text)));
  return write_profile(file, text);
}

RegistryResult<> delete_local_profile(const Home& home, std::string_view adapter,
                                      std::string_view profile) {
  KIV_TRY(check_profile_name(profile));
  KIV_TRY(check_not_shipped(KIV_TRY(load_adapter(home, adapter)).manifest, profile));
  const Path file = KIV_TRY(find_profile_file(home, adapter, profile));
  const os::FileLock lock = KIV_TRY(lock_profiles(home, adapter));
  return in_registry(os::remove_file(file));
}

}  // namespace kiv::adapter
