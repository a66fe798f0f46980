/*
 * Keeps a TOML table from host binary to option, and picks the adapter for a host program from it.
 * Changes go through `update_pointers`, which locks, loads, edits and writes back. Resolving reads
 * the table without the lock, and falls back to the harness that was registered last when the
 * pointer is missing or stale. Keys are matched exactly, so names from manifests and from callers
 * are both normalised first.
 */
#include "core/adapter/active_profiles.h"

#include <algorithm>
#include <functional>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/unicode.h"
#include "base/toml/toml.h"
#include "core/adapter/profiles.h"

namespace kiv::adapter {
namespace {

// Options by host binary.
using Pointers = toml::Map<std::string>;

constexpr std::string_view name_the_adapter =
    "pass the adapter group-level: kiv api --adapter <name[:profile]> <cmd> ...";

Path pointer_file(const Home& home) { return home.adapters_dir() / "active-profiles.toml"; }

Result<Pointers> load_pointers(const Home& home) {
  const Path file = pointer_file(home);
  const auto text = os::read_file_if_present(file);
  if (!text) return fail(with_context(file.native(), text.error()));
  // No file means that no choice was made yet, which is not an error; a file that cannot be read
  // is one.
  if (!*text) return Pointers{};
  auto pointers = toml::read<Pointers>(**text);
  // This error ends a change before it writes, which is what preserves a damaged file.
  if (!pointers) return fail("{} is not a TOML table of strings, and was left as it is", file);
  return pointers;
}

using Change = std::function<HostBinaries(Pointers&)>;

// `change` edits the table in place and returns the binaries it concerned. An empty list means
// that there is nothing to write, and the file is not touched.
Result<HostBinaries> update_pointers(const Home& home, const Change& change) {
  // The lock must come before the load and last until the write is done, or a change made by
  // another process in between would be lost. It is a file beside the table,
  // `active-profiles.toml.lock`; `+=` edits the temporary path that `pointer_file` returns.
  const os::FileLock lock = KIV_TRY(os::FileLock::acquire(pointer_file(home) += ".lock"));
  Pointers pointers = KIV_TRY(load_pointers(home));
  HostBinaries changed = change(pointers);
  if (!changed.empty()) KIV_TRY(os::atomic_write(pointer_file(home), toml::write(pointers)));
  return changed;
}

// Those to the adapter, and that of the binary if one is given.
RegistryResult<HostBinaries> drop_pointers(const Home& home, std::string_view adapter,
                                           const std::optional<std::string>& binary) {
  // Without a table there is nothing to drop, so the lock is not even taken.
  if (!os::exists(pointer_file(home))) return HostBinaries{};
  return in_registry(update_pointers(home, [&](Pointers& pointers) {
    HostBinaries dropped;
    for (const auto& [key, option] : pointers) {
      // An empty `binary` equals no key, which leaves the match by adapter alone.
      if (key == binary || adapter_parent_matches(option, adapter)) dropped.push_back(key);
    }
    // Erasing waits until the walk is over, since erasing the current entry would invalidate the
    // loop's iterator.
    for (const std::string& key : dropped) pointers.erase(key);
    return dropped;
  }));
}

HostBinaries host_binaries_of(const Manifest& manifest) {
  HostBinaries binaries = manifest.adapter.host_binaries;
  for (std::string& binary : binaries) binary = normalize_basename(binary);
  return binaries;
}

// `binary` must be normalised already. An adapter of another kind than harness does not count,
// even if it declares the binary.
bool hosts(const RegisteredAdapter& adapter, const std::string& binary) {
  return adapter.record.kind == AdapterKind::harness &&
         std::ranges::count(host_binaries_of(adapter.manifest), binary) > 0;
}

// Of two that were registered at once, the first by name.
std::optional<AdapterRecord> freshest_host(const Home& home, const std::string& binary) {
  std::optional<AdapterRecord> freshest;
  for (const RegisteredAdapter& adapter : registered(home)) {
    if (!hosts(adapter, binary)) continue;
    // The strict comparison keeps the earlier of two equal times, so the rule for ties rests on
    // `registered` listing adapters by name.
    if (!freshest || adapter.record.registered_at_ms > freshest->registered_at_ms) {
      freshest = adapter.record;
    }
  }
  return freshest;
}

std::optional<std::string> chosen_option(const Home& home, const std::string& binary) {
  const Pointers pointers = load_pointers(home).value_or(Pointers{});
  const auto pointer = pointers.find(binary);
  if (pointer == pointers.end()) return std::nullopt;
  const std::string& option = pointer->second;
  // Resolving is not enough: the option must also still host this binary. A pointer to a shell
  // adapter that declares the binary is thus stale.
  if (const auto chosen = resolve_option(home, option); chosen && hosts(*chosen, binary)) {
    return option;
  }
  os::report(
      "ACTIVE_PROFILE_STALE: pointer '{} = {}' no longer resolves; falling back to the freshest "
      "registered adapter",
      binary, option);
  return std::nullopt;
}

}  // namespace

std::string normalize_basename(std::string_view name) {
  const std::string lower = text::to_lower(name);
  // Without a dot, `find` gives npos and the whole name stays. "Tool.tar.gz" becomes "tool", and a
  // name that starts with a dot becomes empty.
  return lower.substr(0, lower.find('.'));
}

RegistryResult<HostBinaries> set_active(const Home& home, std::string_view option) {
  // Resolved before the table is touched, so an unknown option changes nothing.
  const HostBinaries binaries = host_binaries_of(KIV_TRY(resolve_option(home, option)).manifest);
  if (binaries.empty()) {
    return fail(RegistryErrorKind::no_host_binaries,
                "adapter '{}' declares no [adapter] host_binaries — nothing to set active for",
                split_option(option).adapter);
  }
  return in_registry(update_pointers(home, [&](Pointers& pointers) -> const HostBinaries& {
    // Replaces an earlier choice for the same binary. The option is stored as given, with its
    // profile if it names one.
    for (const std::string& binary : binaries) pointers[binary] = option;
    return binaries;
  }));
}

// One name is tried in both roles: normalised as a binary, and as it stands as an adapter.
RegistryResult<HostBinaries> clear_active(const Home& home, std::string_view name) {
  return drop_pointers(home, name, normalize_basename(name));
}

RegistryResult<HostBinaries> prune_adapter(const Home& home, std::string_view adapter) {
  return drop_pointers(home, adapter, std::nullopt);
}

Result<std::string, ResolveError> resolve_from_basename(const Home& home,
                                                        std::string_view basename) {
  const std::string binary = normalize_basename(basename);
  // The fallback is sought first: if no registered harness hosts the binary, the call fails
  // without reading the pointers, and so without a report of a stale one.
  const std::optional<AdapterRecord> fallback = freshest_host(home, binary);
  if (!fallback) {
    return fail(ResolveErrorKind::no_hosting_adapter,
                "no registered adapter hosts '{}'; register one (and `kiv adapter use <adapter>`) "
                "or {}",
                basename, name_the_adapter);
  }
  return chosen_option(home, binary).value_or(fallback->name);
}

Result<std::string, ResolveError> resolve_bind_adapter(const Home& home, os::Pid pid) {
  // Nothing comes back for a process that has ended, for example.
  const std::optional<std::string> basename = os::exe_basename(pid);
  if (!basename) {
    return fail(ResolveErrorKind::parent_exe_unknown,
                "could not resolve the harness binary for parent pid {}; {}", pid,
                name_the_adapter);
  }
  return resolve_from_basename(home, *basename);
}

}  // namespace kiv::adapter
