/*
 * Decides which placeholder names can be filled and adds an adapter's own values to a key map.
 * Variables of direction `read` take two steps: one function captures them from the process
 * environment, and another merges that capture with the manifest's fallbacks. The merge adds only
 * missing keys, so what the caller puts in first wins.
 */
#include "core/adapter/template_keys.h"

#include <algorithm>

#include "base/os/environment.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::adapter {
namespace {

constexpr std::string_view core_keys[] = {
    "id",
    "node",
    "subnet",
    "source",
    "session_id",
    "parent_pid",
    "agent_type",
    "link_token",
    "adapter_dir",
    "adapter_name",
    "session_name",
    "parent_session_id",
    "psyche_context_file",
};

constexpr std::string_view notif_keys[] = {"notif_id", "notif_from", "notif_subnet", "notif_body"};

std::optional<std::string> env_text(std::string_view name) {
  auto value = os::env(name);
  // A value that is not valid UTF-8 counts as unset, so the manifest's fallback can take its
  // place.
  return value && text::is_valid_utf8(*value) ? value : std::nullopt;
}

}  // namespace

bool is_known_key(std::string_view key) { return std::ranges::count(core_keys, key) > 0; }

bool is_fillable_key_for_role(std::string_view role, std::string_view key) {
  return is_known_key(key) || (role == "notif" && std::ranges::count(notif_keys, key) > 0);
}

void inject_adapter_keys(KeyMap& keys, const std::optional<Path>& adapter_dir,
                         const std::optional<std::string>& adapter_name) {
  if (adapter_dir) keys.try_emplace("adapter_dir", text::utf8_lossy(adapter_dir->native()));
  if (adapter_name) keys.try_emplace("adapter_name", *adapter_name);
}

KeyMap capture_read_env(const Manifest& manifest) {
  KeyMap captured;
  for (const auto& [name, variable] : manifest.env) {
    if (variable.direction != EnvDirection::read) continue;
    if (auto value = env_text(name)) captured.emplace(name, *std::move(value));
  }
  return captured;
}

void inject_read_env_keys(KeyMap& keys, const Manifest& manifest, const KeyMap& captured) {
  for (const auto& [name, variable] : manifest.env) {
    if (variable.direction != EnvDirection::read) continue;
    const auto entry = captured.find(name);
    // A variable that is set but empty was captured too, and so still beats the fallback. With
    // neither, the key is left out of the map.
    const auto value = entry != captured.end() ? entry->second : variable.value;
    if (value) keys.try_emplace(name, expand_tilde(*value));
  }
}

std::string expand_tilde(std::string_view path) {
  const bool is_under_home = path == "~" || path.starts_with("~/") || path.starts_with("~\\");
  const std::string home = env_text("HOME").value_or("");
  // "~bob/x" does not count as under home and comes back unchanged, as does every text when HOME
  // is unset or empty.
  if (!is_under_home || home.empty()) return std::string(path);
  if (path.size() <= 2) return home;
  // Trimming avoids a doubled slash: with HOME "/home/a/", "~/x" gives "/home/a/x". With HOME "/",
  // the trimmed home is empty and the result is "/x".
  return fmt::format("{}/{}", text::trim_end(home, "/\\"), path.substr(2));
}

}  // namespace kiv::adapter
