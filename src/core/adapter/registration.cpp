#include "core/adapter/registration.h"

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/utf8.h"
#include "core/adapter/adapter_strings.h"
#include "core/adapter/overlay.h"
#include "core/adapter/served_paths.h"
#include "core/adapter/version_floor.h"
#include "core/home/web_root.h"

namespace kiv::adapter {
namespace {

// Absolute, and without "." or "..". A link is kept unless a ".." follows it, so that an adapter
// registered through a link to its current version follows that link.
Result<Path> settled_path(const Path& path) {
  Path settled;
  for (const Path& step : KIV_TRY(os::absolute(path))) {
    if (step == "..") {
      settled = KIV_TRY(os::canonical(settled / step));
    } else if (!step.empty() && step != ".") {
      settled /= step;
    }
  }
  return settled;
}

RegistryResult<> check_core_version(const Adapter& adapter, std::string_view core_version) {
  if (version_meets_floor(core_version, adapter.min_kiv_core_version)) return {};
  return fail(RegistryErrorKind::core_too_old,
              "adapter '{}' requires kiv-core {} or newer, but this machine runs kiv-core {}. "
              "Update kiv-core first (`kiv update`), then retry.",
              adapter.name, adapter.min_kiv_core_version, core_version);
}

void report_deprecations(const Manifest& manifest) {
  const auto& translation = manifest.message_idle_translation_binary;
  if (!translation || !translation->path) return;
  os::report(
      "MANIFEST_DEPRECATION:{}: [message-idle-translation-binary].path is deprecated — use "
      "`command` (program + args, with {{adapter_dir}} substitution)",
      manifest.adapter.name);
}

RegistryResult<Manifest> read_for_core(std::string_view text, std::string_view core_version) {
  Manifest manifest = KIV_TRY(in_registry(Manifest::from_toml_str(text)));
  for (const std::string& key : Manifest::unknown_keys(text)) {
    os::report("manifest: unknown key {} (ignored)", key);
  }
  KIV_TRY(check_core_version(manifest.adapter, core_version));
  report_deprecations(manifest);
  return manifest;
}

// A profile that does not resolve fails when it is used; one that claims a served name, at once.
RegistryResult<> check_shipped_profiles(const Manifest& manifest, const Path& strings_dir) {
  for (const auto& [name, overlay] : manifest.profiles) {
    const toml::Value* const strings = overlay.find("strings");
    if (strings && strings->as<toml::Table>()) {
      KIV_TRY(check_string_pointers(*strings->as<toml::Table>(), strings_dir));
    }
    const toml::Value* const header = overlay.find("adapter");
    if (header && header->find("web_short_path")) {
      KIV_TRY(in_registry(resolve_overlay(manifest, overlay)));
    }
  }
  return {};
}

RecordMode mode_of(const Manifest& manifest) {
  const bool updates_in_place =
      manifest.update && manifest.update->avenue != UpdateAvenue::file_pull;
  return updates_in_place ? RecordMode::pointer : RecordMode::copy;
}

// A pointer's record must lead back to the very file that was checked.
RegistryResult<> check_pointer_target(const AdapterRecord& record, const Path& manifest_file) {
  const Path target = manifest_file_of(record.source_dir);
  if (record.mode == RecordMode::copy || target == manifest_file) return {};
  return fail(RegistryErrorKind::pointer_manifest_misnamed,
              "adapter '{}' is read in place because of its [update] avenue, so its manifest must "
              "be {}, not {}",
              record.name, target, manifest_file);
}

// Only what the pages would serve from the source: files, and links to files that stay inside the
// documents. A link to a directory is left out, since it may lead back up the tree.
Result<> copy_docs_tree(const Path& root, const Path& from, const Path& to) {
  KIV_TRY(os::create_directories(to));
  for (const os::DirectoryEntry& entry : KIV_TRY(os::list_directory(from))) {
    if (entry.type == os::FileType::directory) {
      KIV_TRY(copy_docs_tree(root, entry.path, to / entry.name));
      continue;
    }
    const auto real =
        entry.type == os::FileType::symlink ? os::canonical(entry.path) : Result<Path>(entry.path);
    if (!real || !lies_strictly_inside(*real, root) || !os::is_file(*real)) continue;
    KIV_TRY(os::copy_file(*real, to / entry.name));
  }
  return {};
}

// A copy's pages are served from beside its manifest, so its documents go with it. A docs
// directory that does not resolve in the source is served nothing, as it would be in place.
Result<> copy_docs(const Home& home, const AdapterRecord& record, const Path& source_dir,
                   const std::optional<std::string>& docs_dir) {
  if (!docs_dir) return {};
  const auto docs = resolve_adapter_docs_dir(source_dir, record.name, *docs_dir);
  if (!docs) return {};
  return copy_docs_tree(*docs, *docs, home.adapters_dir() / record.name / *docs_dir);
}

Result<> create_adapter_files(const Home& home, const AdapterRecord& record,
                              const Manifest& manifest, std::string_view manifest_text,
                              const Path& strings_dir) {
  KIV_TRY(home::create_adapter_web_dir_at(home.adapters_dir(), record.name));
  if (record.mode == RecordMode::pointer) return {};
  KIV_TRY(os::atomic_write(manifest_copy_file(home, record.name), manifest_text));
  KIV_TRY(copy_docs(home, record, strings_dir.parent_path(), manifest.adapter.docs_dir));
  if (!os::is_directory(strings_dir)) return {};
  return os::copy_dir_all(strings_dir, shipped_strings_dir(home, record));
}

}  // namespace

RegistryResult<RegisteredAdapter> register_adapter(const Home& home, const Path& source,
                                                   std::uint64_t registered_at_ms,
                                                   std::string_view core_version) {
  // Named, since a mistyped folder is the usual cause.
  const Path typed_file = manifest_file_of(source);
  const std::string text = KIV_TRY(in_registry(
      with_context(text::utf8_lossy(typed_file.native()), os::read_text_file(typed_file))));
  Manifest manifest = KIV_TRY(read_for_core(text, core_version));

  const Path file = KIV_TRY(in_registry(settled_path(manifest_file_of(source))));
  const Path strings_dir = file.parent_path() / "strings";
  KIV_TRY(check_string_pointers(manifest.strings, strings_dir));
  KIV_TRY(check_shipped_profiles(manifest, strings_dir));
  KIV_TRY(in_registry(manifest.validate_templates()));

  AdapterRecord record{.name = manifest.adapter.name,
                       .kind = manifest.adapter.kind,
                       .mode = mode_of(manifest),
                       .source_dir = text::utf8_lossy(file.parent_path().native()),
                       .registered_at_ms = registered_at_ms};
  KIV_TRY(check_pointer_target(record, file));
  KIV_TRY(in_registry(create_adapter_files(home, record, manifest, text, strings_dir)));
  KIV_TRY(save_record(home, record));
  return RegisteredAdapter{std::move(record), std::move(manifest)};
}

std::optional<std::string> replacement_refusal(const Manifest& installed, const Manifest& next,
                                               std::string_view core_version) {
  const Adapter& now = installed.adapter;
  const Adapter& then = next.adapter;
  if (then.name != now.name) {
    return fmt::format("the release's manifest is of adapter '{}', not '{}'", then.name, now.name);
  }
  if (!version_meets_floor(then.version, now.version)) {
    return fmt::format("the release's manifest has version {}, older than the installed {}",
                       then.version, now.version);
  }
  if (auto floor = check_core_version(then, core_version); !floor) return floor.error().text;
  if (auto valid = next.validate_templates(); !valid) return valid.error().text;
  return std::nullopt;
}

std::optional<AdapterRecord> registered_from(const Home& home, const Path& source_dir) {
  const Path wanted = settled_path(source_dir).value_or(source_dir);
  for (auto& [record, manifest] : registered(home)) {
    if (Path(record.source_dir) == wanted) return std::move(record);
  }
  return std::nullopt;
}

}  // namespace kiv::adapter
