// The adapters installed on this node. Each has a directory, <home>/adapters/<name>:
//
//   record.toml               its AdapterRecord
//   manifest.toml, strings/   copies of the source's, in copy mode
//   profiles/                 the user's own profiles (profiles.h)
//   web/                      what is served for it (core/home/web_root.h)
//
// Nothing is cached, so every call sees the latest registration. To look an adapter up by the
// option that a user typed, see profiles.h; to add one, registration.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/manifest.h"        // IWYU pragma: export
#include "core/adapter/registry_error.h"  // IWYU pragma: export
#include "core/home/home.h"

namespace kiv::adapter {

inline constexpr std::string_view manifest_file_name = "manifest.toml";

enum class RecordMode {
  copy,     // Changes to the source take effect when it is registered again.
  pointer,  // The source is read in place, because it updates itself.
};

// "Copy" or "Pointer".
std::string_view display_name(RecordMode mode);

struct AdapterRecord {
  std::string name;
  AdapterKind kind = AdapterKind::harness;
  RecordMode mode = RecordMode::copy;
  std::string source_dir;  // Where it was registered from: its {adapter_dir}, in either mode.
  std::uint64_t registered_at_ms = 0;
  bool active = true;  // A deregistered adapter keeps its record and all its files.

  bool operator==(const AdapterRecord&) const = default;
};

struct RegisteredAdapter {
  AdapterRecord record;
  Manifest manifest;
};

// Active or not.
RegistryResult<AdapterRecord> load_record(const Home& home, std::string_view name);
// The adapter's directory must exist.
RegistryResult<> save_record(const Home& home, const AdapterRecord& record);
RegistryResult<Manifest> load_manifest(const Home& home, const AdapterRecord& record);
// Both at once, for an adapter that is active or not.
RegistryResult<RegisteredAdapter> load_adapter(const Home& home, std::string_view name);

// Every record that loads, by name.
std::vector<AdapterRecord> all_records(const Home& home);
// The same, and why each record that is there did not load: for a listing, which must not show a
// damaged record as no adapter at all.
struct RecordCensus {
  std::vector<AdapterRecord> records;
  std::vector<RegistryError> unreadable;
};
RecordCensus census_records(const Home& home);
// The active adapters, by name. One whose manifest does not load is reported and left out.
std::vector<RegisteredAdapter> registered(const Home& home);

// Marks the adapter inactive. Gives its uninstall template, if its manifest loads and has one.
RegistryResult<std::optional<std::string>> deregister(const Home& home, std::string_view name);

// The directory's manifest.toml; any other path is taken for the manifest itself.
Path manifest_file_of(const Path& source);
Path manifest_copy_file(const Home& home, std::string_view name);

}  // namespace kiv::adapter
