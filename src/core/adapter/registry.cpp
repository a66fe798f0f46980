#include "core/adapter/registry.h"

#include <algorithm>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/toml/shape.h"
#include "core/adapter/option.h"

namespace kiv::adapter {

const toml::Names<RecordMode>& shape_of(toml::For<RecordMode>) {
  static const toml::Names<RecordMode> names{{RecordMode::copy, "copy"},
                                             {RecordMode::pointer, "pointer"}};
  return names;
}

const toml::Shape<AdapterRecord>& shape_of(toml::For<AdapterRecord>) {
  static const toml::Shape<AdapterRecord> shape{
      "AdapterRecord",
      {
          toml::required("name", &AdapterRecord::name),
          toml::required("kind", &AdapterRecord::kind),
          toml::required("mode", &AdapterRecord::mode),
          toml::required("source_dir", &AdapterRecord::source_dir),
          toml::required("registered_at_ms", &AdapterRecord::registered_at_ms),
          toml::required("active", &AdapterRecord::active),
      }};
  return shape;
}

namespace {

Path record_file(const Home& home, std::string_view name) {
  return home.adapters_dir() / name / "record.toml";
}

RegistryResult<std::string> read_manifest_text(const Home& home, const AdapterRecord& record) {
  if (record.mode == RecordMode::copy) {
    return in_registry(os::read_text_file(manifest_copy_file(home, record.name)));
  }
  auto text = os::read_text_file(manifest_file_of(record.source_dir));
  if (text || text.error().kind != ErrorKind::not_found) return in_registry(std::move(text));
  return fail(RegistryErrorKind::pointer_manifest_missing,
              "adapter '{}' is registered as a pointer but its manifest is not present yet at {} — "
              "the adapter's binary/manifest has not been extracted/downloaded. Complete the "
              "install (e.g. re-run the installer or `kiv adapter add`) so the source tree exists, "
              "then retry.",
              record.name, record.source_dir);
}

}  // namespace

std::string_view display_name(RecordMode mode) {
  return mode == RecordMode::copy ? "Copy" : "Pointer";
}

RegistryResult<AdapterRecord> load_record(const Home& home, std::string_view name) {
  const Path file = record_file(home, name);
  if (!may_enter_path(name) || !os::exists(file)) return not_registered(name);
  auto record = toml::read<AdapterRecord>(KIV_TRY(in_registry(os::read_text_file(file))));
  if (!record) return corrupt_record(fmt::format("{} ({})", file, record.error()));
  return *std::move(record);
}

RegistryResult<> save_record(const Home& home, const AdapterRecord& record) {
  return in_registry(os::atomic_write(record_file(home, record.name), toml::write(record)));
}

RegistryResult<Manifest> load_manifest(const Home& home, const AdapterRecord& record) {
  return in_registry(Manifest::from_toml_str(KIV_TRY(read_manifest_text(home, record))));
}

RegistryResult<RegisteredAdapter> load_adapter(const Home& home, std::string_view name) {
  AdapterRecord record = KIV_TRY(load_record(home, name));
  Manifest manifest = KIV_TRY(load_manifest(home, record));
  return RegisteredAdapter{std::move(record), std::move(manifest)};
}

RecordCensus census_records(const Home& home) {
  RecordCensus census;
  const auto entries = os::list_directory(home.adapters_dir());
  if (!entries) {
    if (entries.error().kind != ErrorKind::not_found) {
      census.unreadable.push_back(registry_failure(entries.error()).error());
    }
    return census;
  }
  for (const os::DirectoryEntry& entry : *entries) {
    auto record = load_record(home, entry.name);
    if (record) {
      census.records.push_back(*std::move(record));
    } else if (record.error().kind != RegistryErrorKind::not_registered) {
      census.unreadable.push_back(std::move(record).error());
    }
  }
  std::ranges::stable_sort(census.records, {}, &AdapterRecord::name);
  return census;
}

std::vector<AdapterRecord> all_records(const Home& home) { return census_records(home).records; }

std::vector<RegisteredAdapter> registered(const Home& home) {
  std::vector<RegisteredAdapter> adapters;
  for (AdapterRecord& record : all_records(home)) {
    if (!record.active) continue;
    if (auto manifest = load_manifest(home, record)) {
      adapters.push_back({std::move(record), *std::move(manifest)});
    } else {
      os::report("ADAPTER_SKIP:{} — {}", record.name, manifest.error());
    }
  }
  return adapters;
}

RegistryResult<std::optional<std::string>> deregister(const Home& home, std::string_view name) {
  AdapterRecord record = KIV_TRY(load_record(home, name));
  record.active = false;
  KIV_TRY(save_record(home, record));
  const auto manifest = load_manifest(home, record);
  if (!manifest || !manifest->update) return std::nullopt;
  return manifest->update->uninstall;
}

Path manifest_file_of(const Path& source) {
  return os::is_directory(source) ? source / manifest_file_name : source;
}

Path manifest_copy_file(const Home& home, std::string_view name) {
  return home.adapters_dir() / name / manifest_file_name;
}

}  // namespace kiv::adapter
