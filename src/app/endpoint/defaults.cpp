/*
 * Works out the adapter and folder for an endpoint's next session. `endpoint_defaults` gives what
 * is remembered, and its adapter can be handed to `pick_adapter`, which looks at the registry only
 * when there is none.
 */
#include "app/endpoint/defaults.h"

#include <utility>

#include "base/os/file.h"
#include "base/text/utf8.h"
#include "core/adapter/registry.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/sessions_log.h"

namespace kiv::endpoint {

bool endpoint_exists(const Home& home, const PerchName& id) {
  return os::exists(home::Perch(home, id).dir());
}

SessionDefaults endpoint_defaults(const Home& home, const PerchName& id) {
  const home::Perch perch(home, id);
  SessionDefaults defaults;
  if (const auto info = home::read_info(perch)) defaults = {info->adapter, info->cwd};
  // Overrides the record field by field. If the record has adapter `a` in `/x`, and the newest
  // session logged only the folder `/y`, the result is `a` in `/y`.
  for (const home::SessionEntry& newest : home::sessions_log::last_k(perch, 1)) {
    if (newest.adapter) defaults.adapter = newest.adapter;
    if (newest.cwd) defaults.cwd = newest.cwd;
  }
  return defaults;
}

namespace {

// By name.
std::vector<std::string> registered_harness_adapters(const Home& home) {
  std::vector<std::string> names;
  for (const auto& [record, manifest] : adapter::registered(home)) {
    if (manifest.adapter.kind == adapter::AdapterKind::harness) names.push_back(record.name);
  }
  return names;
}

}  // namespace

Result<std::string, std::vector<std::string>> pick_adapter(const Home& home,
                                                           std::optional<std::string> preferred) {
  if (preferred) return *std::move(preferred);
  std::vector<std::string> candidates = registered_harness_adapters(home);
  // Either an empty list or one of several names goes to the caller, who can tell the two apart by
  // its size.
  if (candidates.size() != 1) return fail(std::move(candidates));
  return candidates.front();
}

std::optional<std::string> working_folder(std::string_view typed) {
  const Path path(typed);
  // An absolute path stays as typed, links included. A relative one is resolved against this
  // process's folder; if that fails, the path is empty and the directory check below refuses it.
  const Path folder = path.is_absolute() ? path : os::canonical(path).value_or(Path());
  if (!text::is_valid_utf8(folder.native()) || !os::is_directory(folder)) return std::nullopt;
  return folder.native();
}

std::optional<std::string> current_folder() {
  const auto directory = os::current_directory();
  if (!directory) return std::nullopt;
  // Bytes that are not UTF-8 are replaced here, so the text may then not name the folder;
  // `working_folder` refuses such a name instead.
  return text::utf8_lossy(directory->native());
}

}  // namespace kiv::endpoint
